// The folder watcher splitting a long PDF with a barcode on every tenth page into one document
// per barcode (BM_SplitPdf/100: 100 pages, ten documents): rendering through the child, barcode
// reading, document creation on the fake server on loopback and the pages queued as JPEG in a real
// upload queue. Counters: items_per_second (pages) and peak_rss_mb, the process's peak resident
// memory during the splits (reset first), which one page bounds, not the document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.h"
#include "sablekit/base/clock.h"
#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/log/text.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/uploads/queue.h"
#include "src/watch/watcher.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/pdfs/pdfs.h"
#include "testing/support/temp_dir.h"

namespace {

namespace base = sablekit::base;
namespace fake = qp_testing::fakeserver;
namespace fs = std::filesystem;
namespace pdfs = qp_testing::pdfs;
namespace watch = quillpost::watch;
using namespace std::chrono_literals;

constexpr int kEvery = 10;

// `n` pages, a Code 128 barcode on the first and every tenth after it.
std::string document(int n) {
  std::vector<pdfs::BarcodePage> pages(n);
  for (int i = 0; i < n; i += kEvery) {
    pages[i] = {pdfs::Symbology::kCode128, "INV-" + std::to_string(1000 + i / kEvery)};
  }
  return pdfs::BarcodeDocument(pages);
}

void BM_SplitPdf(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string pdf = document(pages);
  qp_testing::TempDir tmp;
  const fs::path in = tmp / "in";
  fs::create_directories(in);

  auto server = fake::FakeServer::Start();
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  (*server)->Update([](fake::Model& m) {
    m.token = "tok";
    m.org_id = "org";
    m.doc_types.push_back(base::Json{{"id", 7},
                                     {"name", "Invoice"},
                                     {"fields", {{{"id", "num"}, {"label", "Number"}}}},
                                     {"barcodes", {{{"type", "Code128"}, {"format", "^INV-(?P<num>\\d+)$"}}}}});
  });
  sablekit::session::Session session{(*server)->Origin(), "tok", "org", "watch_bench"};
  auto queue = sablekit::uploads::Queue::New(tmp / "queue", session, 1);
  if (!queue) {
    state.SkipWithError(queue.error().Message().c_str());
    return;
  }

  base::FakeClock clock{std::chrono::system_clock::now()};
  watch::Watcher w(clock);
  std::atomic<int> queued{0};
  w.Session = [&]() -> std::optional<sablekit::session::Session> { return session; };
  w.Queue = [&]() -> watch::EnqueueFn {
    return [&](const base::Context& ctx, const sablekit::uploads::Data& d) {
      ++queued;
      return (*queue)->EnqueueData(ctx, d);
    };
  };
  w.PDF = quillpost::pdf::Helper{.program = QP_PDF_CHILD};
  w.Log = sablekit::log::Logger(std::make_shared<sablekit::log::TextHandler>(
      sablekit::log::StderrWriter(), sablekit::log::TextOptions{.level = sablekit::log::LevelError}));
  w.SetConfig(
      base::Json{{"WatchConfigs", {{{"path", in.string()}, {"decodeBarcodes", true}, {"deleteOnSync", true}}}}}.dump());
  const auto ctx = base::Context::Background();

  int run = 0;
  qp_bench::ResetPeakRss();
  for (auto _ : state) {
    const auto docsBefore = (*server)->Snapshot().documents.size();
    const int queuedBefore = queued;
    const fs::path file = in / ("batch-" + std::to_string(run++) + ".pdf");
    if (!base::WriteFile(file, pdf)) {
      state.SkipWithError("cannot write the PDF");
      break;
    }
    // The first pass sees the file, the second takes it. The watcher's clock first catches up
    // with the real one, which stamped the file.
    clock.Advance(std::max<base::Duration>(15s, std::chrono::system_clock::now() - clock.Now() + 15s));
    w.Pass(ctx);
    clock.Advance(15s);
    w.Pass(ctx);
    const auto docs = (*server)->Snapshot().documents.size() - docsBefore;
    if (docs != static_cast<std::size_t>(pages / kEvery) || queued - queuedBefore != pages || fs::exists(file)) {
      state.SkipWithError(("split went wrong: " + std::to_string(docs) + " documents, " +
                           std::to_string(queued - queuedBefore) + " pages queued")
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * pages);
  state.counters["peak_rss_mb"] = qp_bench::PeakRssMb();
}
// 100 pages for the report; 500 to see that the peak does not grow with the document.
BENCHMARK(BM_SplitPdf)->Arg(100)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitPdf)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The parts of a split, for finding where its time goes: rendering alone, and the barcode reading
// of one page with a symbol (0) or without (1).
void BM_RenderOnly(benchmark::State& state) {
  constexpr int kPages = 100;
  const std::string pdf = document(kPages);
  const quillpost::pdf::Helper helper{.program = QP_PDF_CHILD};
  for (auto _ : state) {
    auto r = quillpost::pdf::RenderEach(
        helper, pdf, 0, 2000, [](int, std::string, sablekit::pipeline::Image) { return base::Result<void>{}; });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_RenderOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadPage(benchmark::State& state) {
  const quillpost::pdf::Helper helper{.program = QP_PDF_CHILD};
  auto r = quillpost::pdf::Render(helper, document(kEvery), 2, 2000);
  if (r.error) {
    state.SkipWithError(r.error->Message().c_str());
    return;
  }
  const auto& page = r.pages[static_cast<std::size_t>(state.range(0))];
  const std::vector<std::string> formats = {"Code128", "QR", "Code39", "Code39X"};
  for (auto _ : state) {
    auto found =
        sablekit::pipeline::DecodeBarcodesRules(page, formats, 0, sablekit::pipeline::Effort::Standard, nullptr);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ReadPage)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
