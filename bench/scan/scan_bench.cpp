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
#include <string>
#include <thread>

#include "bench/support/bench_support.h"
#include "sablekit/base/files.h"
#include "sablekit/log/text.h"
#include "sablekit/pipeline/memory.h"
#include "src/agent/agent.h"
#include "src/agent/page_processor.h"
#include "src/scan/fake.h"
#include "testing/support/instant_clock.h"

namespace {

namespace base = sablekit::base;
namespace agent = quillpost::agent;
namespace fs = std::filesystem;

constexpr int kPages = 40;

using qp_testing::InstantClock;

const qp_bench::PageFolder& folder() {
  static const qp_bench::PageFolder f(kPages);
  return f;
}

void BM_Scan(benchmark::State& state) {
  const fs::path& dir = folder().Dir();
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
  qp_bench::ResetPeakRss();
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
  state.counters["peak_rss_mb"] = qp_bench::PeakRssMb();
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
