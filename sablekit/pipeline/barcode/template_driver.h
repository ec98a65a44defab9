// The template stage: the program's own Code 128 and Code 39 readers run over the most promising
// bar regions of a page and of its transpose, in passes of growing cost within a time budget. A
// read is kept only when other row bands of its region confirm it or a vote over those bands
// produces it; a read matching an organisation rule ends the search at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/template/bar_templates.h"
#include "sablekit/pipeline/barcode/template/deadline.h"
#include "sablekit/pipeline/barcode/template/read.h"
#include "sablekit/pipeline/barcode/template/region.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// A candidate region and the grey image it was found in: the working page or its transpose.
struct templateCand {
  const Gray* g = nullptr;
  region r;
};

// The last resort when nothing was read: the full-resolution grey page, the transposed working
// image, the candidates as found (before row growth) and the budget.
using UpscaleRetry = std::function<std::vector<Barcode>(
    const Gray& full, const Gray& transposed, std::span<const templateCand> cands, std::chrono::milliseconds budget)>;

// What an area of the page already holds.
enum class AreaHolds {
  nothing,
  earlierRead,  // a symbol an earlier stage read: a template read there repeats it (or misreads it)
  otherSymbol,  // a symbol of a kind nobody asked for: a template read there misreads it
};

// What the driver needs from outside besides the page: the clock its budgets run on, the
// upscale retry (none: skipped), what an area of the page already holds (none: nothing), and an
// observer told the deadline whenever a read is accepted or dropped as a repeat.
struct TemplateDriverEnv {
  const base::Clock* clock = nullptr;  // null: the real clock
  UpscaleRetry upscaleRetry;
  std::function<AreaHolds(const Rect& area)> taken;  // in the page's coordinates
  std::function<void(const Barcode&, base::MonoTime deadline)> accepted;
};

// Reads the wanted template kinds ("Code128", "Code39", "Code39X"; others are ignored) on the
// page. Records carry Type, Text, Angle and as box the region read, in the page's coordinates;
// Stage is left to the caller. Never fails.
std::vector<Barcode> decodeTemplatesRules(const TemplateDriverEnv& env, const Image& image, const Formats& formats,
                                          std::chrono::milliseconds budget, std::chrono::milliseconds upscaleBudget,
                                          const Rules* rules);

// Area-weighted narrowing to `maxWidth` columns (the height in proportion); g itself when it is
// not wider.
Gray shrinkGray(const Gray& g, int maxWidth);
// Rows become columns: pixel (y, x) of the result is pixel (x, y) of g.
Gray transposeGray(const Gray& g);

// True when at least two row bands of the region read the same symbols under one of the trial
// print models, or one band does for a clean, confident Code 128 read.
bool confirmed(templateCache& cache, const Gray& g, const region& r, bool rev, const parse& read);
// How much a region looks like printed bars, from its profile at the middle level between the
// first and the last ink.
struct barLikeness {
  int bars = 0;         // dark runs
  double inkRatio = 0;  // ink share of the span
};
barLikeness barLikenessOf(const Gray& g, const region& r);
// True when the region is worth reading: enough bars, as much ink as paper or more (text lines
// have far less), as a Code 128 or Code 39 symbol would show.
bool looksLikeBars(const barLikeness& b);
// True when the page holds a candidate region that looks like bars.
bool barsOnPage(const Image& image);

// True when nothing in the read's own profile speaks against a read: for Code 128, at most one
// edge that its symbols do not explain.
bool plausible(const parse& read, std::span<const double> p);
// Crossings of the profile's middle level within the ink that no edge of the Code 128 read's
// symbols explains: blur may hide edges a read predicts but never makes one it does not.
int strayEdges(std::span<const double> p, const parse& read);

// True when the profile reads the read's symbols (within its tolerance) under its own print
// model or one of the trial blurs and ink spreads.
bool agrees(templateCache& cache, std::span<const double> p, const parse& read);
// A Code 128 read replaced by the symbol-wise majority of its row bands when at least four bands
// read as many symbols and the majority is a valid, printable symbol; the read itself otherwise.
parse vote(templateCache& cache, const Gray& g, const region& r, bool rev, const parse& read);
// The Code 128 symbols the profile gives under the read's own print model, when the walk ends
// with the stop pattern where the ink ends.
std::optional<std::vector<int>> readWith(templateCache& cache, std::span<const double> p, const parse& read);
// The clockwise turn that makes a symbol read left to right.
double templateAngle(bool transposed, bool rev);

}  // namespace sablekit::pipeline
