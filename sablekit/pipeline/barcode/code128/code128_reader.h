// The program's own Code 128 reader for symbols the barcode library misses: faint, blurred,
// thin-printed or smeared symbols a few pixels per module wide. It reads one intensity profile
// across a candidate region: estimates the symbol count and the print model, then walks the
// profile symbol by symbol, choosing the symbol whose rendered template fits best, until the stop
// pattern fits at the end of the ink. The search is staged and bounded by a deadline.
#pragma once

#include <span>
#include <vector>

#include "sablekit/pipeline/barcode/template/bar_templates.h"
#include "sablekit/pipeline/barcode/template/deadline.h"
#include "sablekit/pipeline/barcode/template/read.h"

namespace sablekit::pipeline {

// The symbol counts worth trying for an ink span and a count estimate, cheapest first: every N
// from 3 to 40 whose module width span / (11 N + 13) lies in 0.8..6, ordered by N - nEst from
// the estimate up, 1 just below it, 20 + (nEst - N) further below (ties keep ascending N).
std::vector<int> candidateCounts128(double span, int nEst);

// Reads one Code 128 symbol from the profile. Never fails: a search without an accepted attempt
// returns its best rejected read, with ok false.
parse decodeCode128(templateCache& cache, std::span<const double> p, const Deadline& deadline, int mode);

// Walks the profile from `start` (the first bar's undilated leading edge) symbol by symbol until
// the stop pattern fits within 2.5 px of `end` (the measured ink end), an outlier, or 60 symbols.
symbolWalk matchCode128(std::span<const double> p, double start, const templates& t, double end);

}  // namespace sablekit::pipeline
