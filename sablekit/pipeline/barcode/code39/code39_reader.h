// The program's own Code 39 reader for symbols the barcode library misses. Like the Code 128
// reader it walks one intensity profile character by character, from the start "*" to the stop
// "*" at the end of the ink, choosing the character whose rendered template fits best; the print
// model adds the wide-to-narrow ratio, estimated from the profile's run lengths.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sablekit/pipeline/barcode/template/bar_templates.h"
#include "sablekit/pipeline/barcode/template/deadline.h"
#include "sablekit/pipeline/barcode/template/read.h"

namespace sablekit::pipeline {

// The characters by value; 43, "*", starts and stops every symbol.
inline constexpr std::string_view kCode39Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
inline constexpr int kCode39Star = 43;

// Wide-to-narrow ratios tried, in table order.
inline constexpr std::array<double, 4> kCode39Ratios = {2.0, 2.3, 2.6, 3.0};

// Reads one Code 39 symbol (kind 1). Mode 0 tries the counts near the estimate with the two
// ratios nearest the estimated ratio, any other mode all the other candidates. Never fails: a
// search without an accepted attempt returns its best rejected read (lowest mean distance).
parse decodeCode39(templateCache& cache, std::span<const double> p, const Deadline& deadline, int mode);

// Walks the profile from `start` character by character until a "*" after the first ends within
// 2.5 px of `end`, or 60 characters.
symbolWalk matchCode39(std::span<const double> p, double start, const templates39& t, double end);

// The wide-to-narrow ratio from the run lengths at the middle level over int(a)..int(b): the mean
// of the longest 30 % over the mean of the shortest 60 %, limited to 1.8..3.2; 2.5 with fewer
// than 10 runs.
double ratioEstimate(std::span<const double> p, double ink, double paper, double a, double b);

// A character count (both "*" included) and a ratio to try.
struct cand39 {
  int n = 0;
  double r = 0;
  bool operator==(const cand39&) const = default;
};
struct candidates39 {
  std::vector<cand39> near;  // the two nearest ratios, counts nEst - 1 .. nEst + 2
  std::vector<cand39> far;   // every other candidate
};
// Every (N, r) with a module width span / ((3r + 7) N - 1) in 0.8..6, ratios nearest rEst first.
candidates39 code39Candidates(double span, int nEst, double rEst);

}  // namespace sablekit::pipeline
