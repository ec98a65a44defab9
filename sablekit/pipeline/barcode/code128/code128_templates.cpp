#include "sablekit/pipeline/barcode/code128/code128_templates.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"

namespace sablekit::pipeline {

templates buildTemplates(const model& md) {
  templates t;
  t.md = md;
  t.count = kCode128SymbolCount;
  t.nf = slotsFor(md.m);
  t.nfF = t.nf;
  t.width = static_cast<int>(std::ceil(11 * md.m)) + 3;
  t.stopW = static_cast<int>(std::ceil(17 * md.m)) + 3;
  t.pats.reserve(static_cast<std::size_t>(t.nf) * kCode128SymbolCount * t.width);
  if (md.ncc) t.patsZ.reserve(t.pats.capacity());
  t.stops.reserve(static_cast<std::size_t>(t.nf) * t.stopW);
  std::vector<double> scratch;
  for (int k = 0; k < t.nf; ++k) {
    double start = 1 + static_cast<double>(k) / t.nf;
    for (int s = 0; s < kCode128SymbolCount; ++s) {
      std::array<int, 6> runs;
      std::copy(kCode128Patterns[s].begin(), kCode128Patterns[s].end(), runs.begin());
      auto pat = renderRuns(runs, start, t.width, md.m, md.sigma, md.dil, md.ink, md.paper);
      t.pats.insert(t.pats.end(), pat.begin(), pat.end());
      if (md.ncc) {
        auto z = standardize(pat, t.width, scratch);
        t.patsZ.insert(t.patsZ.end(), z.begin(), z.end());
      }
    }
    std::array<int, 7> stop;
    std::copy(kCode128Stop.begin(), kCode128Stop.end(), stop.begin());
    auto st = renderRuns(stop, start, t.stopW, md.m, md.sigma, md.dil, md.ink, md.paper);
    t.stops.insert(t.stops.end(), st.begin(), st.end());
  }
  return t;
}

}  // namespace sablekit::pipeline
