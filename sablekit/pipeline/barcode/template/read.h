// The record both template readers return, the search modes their callers choose, and the walk
// along a profile that each reader makes symbol by symbol.
#pragma once

#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/template/bar_templates.h"
#include "sablekit/pipeline/barcode/template/reader_common.h"

namespace sablekit::pipeline {

// The outcome of one template read (Code 128 or Code 39).
struct parse {
  std::string text;       // text of the data symbols
  bool ok = false;        // accepted
  std::string info;       // diagnostic text
  double score = 0;       // mean of the trace's best distances; +infinity when nothing was read
  int n = 0;              // symbol count the read was made for (the stop not counted)
  double sig = 0;         // blur of the read's model
  double dil = 0;         // ink spread of the read's model
  std::vector<int> syms;  // start, data symbols, check symbol
  std::vector<symMatch> trace;
  std::vector<int> fixed;  // the position changed by single-symbol correction, or empty
  int kind = 0;            // 0 Code 128, 1 Code 39
  double ratio = 0;        // Code 39 wide-to-narrow ratio; 0 for Code 128
  double margin = 0;       // mean match margin of the trace
  double minMarg = 0;      // smallest match margin
  bool ncc = false;        // read with the correlation model
  bool structOK = false;   // start, count and stop all in place
  bool voted = false;      // text produced by a vote over row bands
};

// A read that never started: score +infinity, everything else empty.
inline parse emptyParse(int kind) {
  parse r;
  r.score = kInf;
  r.kind = kind;
  return r;
}

// Search modes, chosen by the caller.
inline constexpr int kModeStandard = 0;
inline constexpr int kModeExtended = 1;
inline constexpr int kModeCheap = 2;

// The symbols a reader matched along a profile, and whether the stop was found where the ink ends.
struct symbolWalk {
  std::vector<int> syms;
  std::vector<symMatch> trace;
  bool stopped = false;
  double end = 0;  // where the stop pattern ends, when stopped
};

}  // namespace sablekit::pipeline
