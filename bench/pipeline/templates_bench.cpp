// The template readers' own costs, single-threaded, on a generated A4 200-dpi grey page (1654 px
// wide: the size the template driver works on) with one thin, slightly blurred Code 128 or Code 39
// label at 1.3 px per module.
//
//   Regions              region location on the whole page (cell scores, extents, five regions)
//   Code128Region/<mode> the Code 128 reader on the label's region: 0 standard, 1 extended,
//                        2 cheap; Code128Miss reads the same profile backwards, where nothing is
//                        found and every stage of the standard search runs
//   Code39Region/<mode>  the Code 39 reader on its label's region: 0 near, 1 far candidates
#include <benchmark/benchmark.h>

#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/code39/code39_reader.h"
#include "sablekit/pipeline/barcode/code39/code39_templates.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/barcode/template/region.h"
#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace {

using namespace sablekit::pipeline;
namespace pages = qp_testing::pages;

constexpr double kModule = 1.3;

// A label of `height` rows drawn from run widths with the readers' renderer (blur 0.6 px, ink
// spread 0.15 px) and a little deterministic noise.
Gray label(const std::vector<double>& runs, int height) {
  double modules = 0;
  for (double r : runs) modules += r;
  const int width = static_cast<int>(std::ceil(modules * kModule)) + 40;
  const std::vector<double> row = renderRunsF(runs, 20.3, width, kModule, 0.6, 0.15, 30, 230);
  Gray g;
  g.rect = {0, 0, width, height};
  g.stride = width;
  g.pix.resize(static_cast<std::size_t>(width) * height);
  unsigned noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245 + 12345;
      const double v = row[x] + static_cast<int>((noise >> 16) % 9) - 4;
      g.pix[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return g;
}

std::vector<double> code128Runs(std::string_view text) {
  std::vector<double> runs;
  for (int r : runs128(qp_testing::symbols::Code128ValuesB(text))) runs.push_back(r);
  return runs;
}

std::vector<double> code39Runs(std::string_view text) {
  std::vector<double> runs;
  std::string framed = "*";
  framed.append(text).append("*");
  for (std::size_t i = 0; i < framed.size(); ++i) {
    if (i > 0) runs.push_back(1);
    auto c = sablekit::pipeline::code39Runs(static_cast<int>(kCode39Chars.find(framed[i])), 3.0);
    runs.insert(runs.end(), c.begin(), c.end());
  }
  return runs;
}

constexpr int kLabelX = 900, kLabelY = 120;

Gray labelledPage(const Gray& symbol) {
  pages::Image page = pages::TextPage({.dpi = 200});
  pages::Paste(page, symbol, kLabelX, kLabelY);
  return std::get<Gray>(page);
}

// The profile of the label's region (among the page's five), grown over its rows as the driver
// grows it.
std::vector<double> labelProfile(const Gray& page) {
  for (const region& found : regions(page, 5)) {
    if (found.x0 <= kLabelX + 30 && found.x1 > kLabelX + 30 && found.y0 <= kLabelY + 30 && found.y1 > kLabelY + 30) {
      const region r = extendRows(page, found);
      return profile(page, r.x0, r.x1, r.y0, r.y1);
    }
  }
  return {};
}

const Gray& code128Page() {
  static const Gray page = labelledPage(label(code128Runs("INV-2026-0042"), 60));
  return page;
}

const Gray& code39Page() {
  static const Gray page = labelledPage(label(code39Runs("QP2026-77"), 60));
  return page;
}

void BM_Regions(benchmark::State& state) {
  const Gray& page = code128Page();
  for (auto _ : state) benchmark::DoNotOptimize(regions(page, 5));
}
BENCHMARK(BM_Regions)->Unit(benchmark::kMillisecond);

template <class Reader>
void readRegion(benchmark::State& state, const std::vector<double>& p, Reader read) {
  if (p.empty()) {
    state.SkipWithError("the label's region was not found");
    return;
  }
  bool ok = false;
  for (auto _ : state) {
    templateCache cache;  // one per call, as the driver makes it
    parse r = read(cache, p, Deadline::Unlimited(), static_cast<int>(state.range(0)));
    ok = r.ok;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(ok ? "read" : "not read");
}

void BM_Code128Region(benchmark::State& state) { readRegion(state, labelProfile(code128Page()), decodeCode128); }
BENCHMARK(BM_Code128Region)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Code128Miss(benchmark::State& state) {
  readRegion(state, reversed(labelProfile(code128Page())), decodeCode128);
}
BENCHMARK(BM_Code128Miss)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Code39Region(benchmark::State& state) { readRegion(state, labelProfile(code39Page()), decodeCode39); }
BENCHMARK(BM_Code39Region)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
