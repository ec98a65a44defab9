// The program's own Code 128 reader for symbols the barcode library misses: faint, blurred,
// thin-printed or smeared symbols a few pixels per module wide. It reads one intensity profile
// across a candidate region: estimates the symbol count and the print model, then walks the
// profile symbol by symbol, choosing the symbol whose rendered template fits best, until the stop
// pattern fits at the end of the ink. The search is staged and bounded by a deadline.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sablekit/pipeline/bar_templates.h"
#include "sablekit/pipeline/deadline.h"

namespace sablekit::pipeline {

// The outcome of one template read (Code 128 here, Code 39 in its own reader).
struct parse {
  std::string text;         // decoded text (data symbols only)
  bool ok = false;          // accepted
  std::string info;         // diagnostic text
  double score = 0;         // mean of the trace's best distances; +infinity when nothing was read
  int n = 0;                // symbol count the read was made for (the stop not counted)
  double sig = 0;           // blur of the read's model
  double dil = 0;           // ink spread of the read's model
  std::vector<int> syms;    // start, data symbols, check symbol
  std::vector<symMatch> trace;
  std::vector<int> fixed;   // the position changed by single-symbol correction, or empty
  int kind = 0;             // 0 Code 128, 1 Code 39
  double ratio = 0;         // Code 39 wide-to-narrow ratio; 0 for Code 128
  double margin = 0;        // mean match margin of the trace
  double minMarg = 0;       // smallest match margin
  bool ncc = false;         // read with the correlation model
  bool structOK = false;    // start, count and stop all in place
  bool voted = false;       // text produced by a vote over row bands
};

// A read that never started: score +infinity, everything else empty.
parse emptyParse(int kind);

// Search modes, chosen by the caller.
inline constexpr int kModeStandard = 0;
inline constexpr int kModeExtended = 1;
inline constexpr int kModeCheap = 2;

// The symbol counts worth trying for an ink span and a count estimate, cheapest first: every N
// from 3 to 40 whose module width span / (11 N + 13) lies in 0.8..6, ordered by N - nEst from
// the estimate up, 1 just below it, 20 + (nEst - N) further below (ties keep ascending N).
std::vector<int> candidateCounts128(double span, int nEst);

// Reads one Code 128 symbol from the profile. Never fails: a search without an accepted attempt
// returns its best rejected read, with ok false.
parse decodeCode128(templateCache& cache, std::span<const double> p, const Deadline& deadline, int mode);

struct symbolWalk {
  std::vector<int> syms;
  std::vector<symMatch> trace;
  bool stopped = false;
  double end = 0;  // where the stop pattern ends, when stopped
};

// Walks the profile from `start` (the first bar's undilated leading edge) symbol by symbol until
// the stop pattern fits within 2.5 px of `end` (the measured ink end), an outlier, or 60 symbols.
symbolWalk matchCode128(std::span<const double> p, double start, const templates& t, double end);

}  // namespace sablekit::pipeline
