// Barcode reading on whole pages: a clean Code 128 page that the organisation's rules match (one
// library read and nothing more), and a page with barcodes wanted but none printed (every stage
// of the cascade). Each cascade run labels itself with how often each stage was entered per page;
// the stage benchmarks give each stage's own cost on the same pages.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace {

using namespace sablekit::pipeline;
namespace pages = qp_testing::pages;

const Formats kFormats = {"Code128", "QR", "Code39", "Code39X"};

Image labelledPage(int dpi) {
  Image page = pages::TextPage({.dpi = dpi});
  const Gray label = qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, "INV-2024-0042");
  pages::Paste(page, label, Bounds(page).Width() * 55 / 100, dpi, dpi / 100);
  return page;
}

Image plainPage(int dpi) { return pages::TextPage({.dpi = dpi}); }

std::shared_ptr<const Rules> invoiceRules() {
  static const auto rules = NewRules(std::vector<std::string>{R"(^INV-\d{4}-\d+$)"}, {});
  return rules;
}

// The whole cascade, with counters of the stages entered per page.
void runCascade(benchmark::State& state, const Image& page) {
  std::map<std::string, int, std::less<>> entered;
  TemplateStages stages = defaultTemplateStages();
  stages.entered = [&](std::string_view stage) {
    auto it = entered.find(stage);
    if (it == entered.end()) it = entered.emplace(std::string(stage), 0).first;
    ++it->second;
  };
  for (auto _ : state) {
    auto list = decodeBarcodesWith(stages, page, kFormats, 0, Effort::Standard, invoiceRules());
    if (!list) state.SkipWithError(list.error().what());
    benchmark::DoNotOptimize(list);
  }
  // As the label, so that bench/run's table shows it: how often each stage ran per page.
  std::string label = "stages per page:";
  for (const char* stage : {"zxing", "retry", "template", "extra"}) {
    const double perPage = state.iterations() > 0 ? double(entered[stage]) / double(state.iterations()) : 0;
    label += std::string(" ") + stage + " " + std::to_string(perPage).substr(0, 4);
  }
  state.SetLabel(label);
}

void BM_CascadeCleanCode128Page(benchmark::State& state) {
  const Image page = labelledPage(static_cast<int>(state.range(0)));
  runCascade(state, page);
}
BENCHMARK(BM_CascadeCleanCode128Page)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_CascadeNoBarcodePage(benchmark::State& state) {
  const Image page = plainPage(static_cast<int>(state.range(0)));
  runCascade(state, page);
}
BENCHMARK(BM_CascadeNoBarcodePage)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

// The stages one by one on the page without a barcode, where each of them runs in full.
void BM_StageLibrary(benchmark::State& state) {
  const Image page = plainPage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode(page, kFormats));
}
BENCHMARK(BM_StageLibrary)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_StageRetry(benchmark::State& state) {
  const Image page = plainPage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decodeHarder(page, kFormats));
}
BENCHMARK(BM_StageRetry)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_RulesMatch(benchmark::State& state) {
  const auto rules = invoiceRules();
  for (auto _ : state) benchmark::DoNotOptimize(rules->Match("INV-2024-0042"));
}
BENCHMARK(BM_RulesMatch);

}  // namespace
