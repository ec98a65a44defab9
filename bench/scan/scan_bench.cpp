// A 40-page scan through the folder back end (its pause between pages skipped by a clock that
// fires at once, so the figure measures the pool, not the pacing) and the real pipeline on
// generated A4 pages at 200 dpi, a Code 128 label on every fourth, Code 128 and QR requested.
//
//   BM_Scan/1/...  one page worker
//   BM_Scan/0/...  the default pool (logical processors − 1)
//
// Counters: items_per_second (pages per second), first_page_ms (scan start to the first page
// delivered), peak_rss_mb (the process's peak resident memory during the scans; the peak is reset
// before each run), workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "sablekit/base/files.h"
#include "sablekit/log/text.h"
#include "sablekit/pipeline/memory.h"
#include "src/agent/agent.h"
#include "src/agent/page_processor.h"
#include "src/scan/fake.h"
#include "testing/pages/pages.h"
#include "testing/support/instant_clock.h"
#include "testing/symbols/library_symbols.h"

namespace {

namespace base = sablekit::base;
namespace agent = quillpost::agent;
namespace pages = qp_testing::pages;
namespace fs = std::filesystem;

constexpr int kPages = 40;

using qp_testing::InstantClock;

// The page folder, made once and removed at exit.
struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/scan_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Eight distinct pages, each written five times: generating 40 distinct pages would only
    // slow the start.
    std::vector<std::string> encoded;
    for (int i = 0; i < 8; ++i) {
      pages::Image page = pages::TextPage({.dpi = 200, .color = i % 3 == 1, .seed = static_cast<std::uint32_t>(i + 1)});
      if (i % 4 == 0) {
        pages::Paste(page,
                     qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, "INV-" + std::to_string(1000 + i)),
                     sablekit::pipeline::Bounds(page).Width() * 55 / 100, 200, 3);
      }
      encoded.push_back(pages::ToJPEG(page, 90));
    }
    for (int i = 0; i < kPages; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "page-%03d.jpg", i);
      (void)base::WriteFile(dir / name, encoded[i % encoded.size()]);
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

double peakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_Scan(benchmark::State& state) {
  const fs::path& dir = folder().dir;
  InstantClock instant;
  quillpost::scan::Fake backend(dir, std::chrono::milliseconds(300), instant);
  char storeDir[] = "/tmp/scan_bench_store.XXXXXX";
  fs::path storePath = ::mkdtemp(storeDir);
  auto store = quillpost::config::Open(storePath / "config.json").value();
  agent::Agent a;
  a.Config = store.get();
  a.Backend = &backend;
  // Only the figures go to the output.
  a.Log = sablekit::log::Logger(std::make_shared<sablekit::log::TextHandler>(
      sablekit::log::StderrWriter(), sablekit::log::TextOptions{.level = sablekit::log::LevelError}));
  // One worker: two processors. The default pool: as the system says.
  a.Processors = state.range(0) == 1 ? 2 : 0;
  agent::ScanOptions opts;
  opts.Barcodes = {"Code128", "QR"};

  double firstMs = 0;
  int runs = 0;
  resetPeakRss();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> first{true};
    double firstThis = 0;
    int delivered = 0;
    auto r = a.Scan(base::Context::Background(), quillpost::scan::Fake::kDeviceId, opts, [&](const agent::Page&) {
      if (first.exchange(false)) {
        firstThis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      ++delivered;
    });
    if (r.Err || delivered != kPages) {
      state.SkipWithError(r.Err ? r.Err->Message().c_str() : "pages missing");
      break;
    }
    firstMs += firstThis;
    ++runs;
  }
  state.SetItemsProcessed(state.iterations() * kPages);
  state.counters["first_page_ms"] = runs > 0 ? firstMs / runs : 0;
  state.counters["peak_rss_mb"] = peakRssMb();
  unsigned processors = a.Processors > 0 ? a.Processors : std::thread::hardware_concurrency();
  state.counters["workers"] = static_cast<double>(agent::DefaultWorkers(processors));
  std::error_code ec;
  fs::remove_all(storePath, ec);
}
BENCHMARK(BM_Scan)->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  sablekit::pipeline::TuneAllocator();
  folder();  // made before any measurement
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
