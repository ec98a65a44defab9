// The benchmarks behind bench/run's ratio lines, on generated A4 pages stored as JPEG (quality 90):
//
//   CropColour          Process of a colour 300-dpi scan with auto-crop; ÷ Floor/1 gives
//                       crop_vs_floor_ratio.
//   CleanLabel/1, /0    Process of a 300-dpi page with one clean Code 128 label, with the standard
//                       formats and effort (/1) and with barcodes off (/0); their quotient is
//                       clean_barcode_vs_plain_ratio.
//   BarcodeFree/D/1, /0 the same on a page with no symbol at D dpi (200, 300):
//                       barcode_free_vs_plain_ratio at each resolution.
//   PoolPagesPerSecond  Process of colour 300-dpi pages on a pool of one worker per core but one
//                       (at least one); items_per_second is pages_per_s_pool.
//
// The allocator is tuned once, as the agent does at start, for every benchmark of the program
// alike (the floor included), so both sides of each ratio do the same allocation work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/pipeline/memory.h"
#include "sablekit/pipeline/pipeline.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace {

namespace pages = qp_testing::pages;
namespace pipeline = sablekit::pipeline;

const bool tuned = pipeline::TuneAllocator();

const std::vector<std::string> kStandardFormats = {"Code128", "Code39", "QR"};

std::string labelPage(int dpi) {
  pipeline::Image page = pages::TextPage({.dpi = dpi});
  const pipeline::Gray label = qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, "INV-2024-0042");
  pages::Paste(page, label, pipeline::Bounds(page).Width() * 55 / 100, dpi, dpi / 100);
  return pages::ToJPEG(page, 90);
}

void processEach(benchmark::State& state, const std::string& jpeg, const pipeline::Options& o) {
  if (!tuned) state.SkipWithError("allocator settings refused");
  for (auto _ : state) {
    auto r = pipeline::Process(jpeg, o);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
}

pipeline::Options barcodes(bool on) {
  pipeline::Options o;
  if (on) o.Formats = kStandardFormats;
  return o;
}

void BM_CropColour(benchmark::State& state) {
  static const std::string jpeg = pages::ToJPEG(pages::ScannedPage({.dpi = 300, .color = true}), 90);
  processEach(state, jpeg, {.AutoCrop = true});
}
BENCHMARK(BM_CropColour)->Unit(benchmark::kMillisecond);

void BM_CleanLabel(benchmark::State& state) {
  static const std::string jpeg = labelPage(300);
  processEach(state, jpeg, barcodes(state.range(0) == 1));
}
BENCHMARK(BM_CleanLabel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_BarcodeFree(benchmark::State& state) {
  static const std::string at200 = pages::ToJPEG(pages::TextPage({.dpi = 200}), 90);
  static const std::string at300 = pages::ToJPEG(pages::TextPage({.dpi = 300}), 90);
  processEach(state, state.range(0) == 200 ? at200 : at300, barcodes(state.range(1) == 1));
}
BENCHMARK(BM_BarcodeFree)->ArgsProduct({{200, 300}, {1, 0}})->Unit(benchmark::kMillisecond);

void BM_PoolPagesPerSecond(benchmark::State& state) {
  static const std::string jpeg = pages::ToJPEG(pages::TextPage({.dpi = 300, .color = true}), 90);
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  constexpr int kPagesPerWorker = 4;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> pool;
      for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
          for (int i = 0; i < kPagesPerWorker; ++i) {
            if (!pipeline::Process(jpeg, {})) ++failed;
          }
        });
      }
    }
    if (failed > 0) state.SkipWithError("a page failed");
  }
  state.SetItemsProcessed(state.iterations() * workers * kPagesPerWorker);
  state.SetLabel(std::to_string(workers) + " workers");
}
BENCHMARK(BM_PoolPagesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
