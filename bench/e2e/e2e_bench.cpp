// A 20-page scan asked for by a paired peer, end to end: the peer publishes "StartScan" on the
// fake server's loopback relay, the agent scans the folder back end (its pause between pages
// skipped by a clock that fires at once) through the real page pipeline and sends every page
// inline, and the peer collects the replies over its events socket. Beside it, the agent's own
// scan of the same folder, measured as bench/scan measures it.
//
//   BM_EndToEnd/0  every page image travels inline, shrunk (a remote desktop, or a browser without
//                  the data port): the image bytes cross the relay
//   BM_EndToEnd/1  a browser with the data port up: page replies carry a link to the image (which
//                  the peer does not fetch), so the relay carries only the results
//   BM_EndToEnd counters: ack_ms (request sent to the acknowledgement received),
//                first_page_ms (request sent to the first page reply received),
//                final_ms (request sent to the final reply), items_per_second (pages per second)
//   BM_Scan      the agent's scan alone: items_per_second, first_page_ms
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/support/bench_support.h"
#include "sablekit/base/files.h"
#include "sablekit/log/text.h"
#include "sablekit/pipeline/memory.h"
#include "src/agent/agent.h"
#include "src/config/store.h"
#include "src/remote/remote.h"
#include "src/scan/fake.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/support/instant_clock.h"

namespace {

namespace base = sablekit::base;
namespace agent = quillpost::agent;
namespace fake = qp_testing::fakeserver;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const qp_bench::PageFolder& folder() {
  static const qp_bench::PageFolder f(kPages);
  return f;
}

sablekit::log::Logger quiet() {
  return sablekit::log::Logger(std::make_shared<sablekit::log::TextHandler>(
      sablekit::log::StderrWriter(), sablekit::log::TextOptions{.level = sablekit::log::LevelError}));
}

// An agent over the folder with its settings in a temporary folder.
struct Scanner {
  qp_testing::InstantClock instant;
  quillpost::scan::Fake backend{folder().Dir(), std::chrono::milliseconds(300), instant};
  fs::path storePath;
  std::unique_ptr<quillpost::config::Store> store;
  agent::Agent a;

  Scanner() {
    char tmpl[] = "/tmp/e2e_bench_store.XXXXXX";
    storePath = ::mkdtemp(tmpl);
    store = quillpost::config::Open(storePath / "config.json").value();
    a.Config = store.get();
    a.Backend = &backend;
    a.Log = quiet();
  }
  ~Scanner() {
    std::error_code ec;
    fs::remove_all(storePath, ec);
  }
};

const char* kOptions = R"({"Barcodes":["Code128","QR"]})";

void BM_EndToEnd(benchmark::State& state) {
  auto server = fake::FakeServer::Start();
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto routes = fake::InstallPairingRoutes(**server);
  auto peer = fake::Peer::Start(**server, *routes, {.transport = fake::Peer::Transport::kSocket});
  if (!peer) {
    state.SkipWithError(peer.error().Message().c_str());
    return;
  }
  Scanner scanner;
  std::optional<quillpost::remote::Remote> remote;
  remote.emplace();
  remote->AllowedHosts = {"127.0.0.1"};
  remote->Info = {"linux", "bench", "bench-pc"};
  remote->Agent = &scanner.a;
  remote->Log = quiet();
  // Nothing listens there: the peer only reads the links.
  if (state.range(0) == 1) remote->DataPort = [] { return 5151; };
  if (auto ok = remote->PairLink(base::Context::Background(), (*peer)->AppLink((*peer)->NewCode())); !ok) {
    state.SkipWithError(ok.error().Message().c_str());
    return;
  }
  if (!(*peer)->WaitHellos(1)) {
    state.SkipWithError("the agent did not link");
    return;
  }

  double ackSum = 0, firstSum = 0, finalSum = 0;
  int runs = 0;
  for (auto _ : state) {
    std::string id = "bench-" + std::to_string(runs);
    const auto sent = Clock::now();
    auto delivered =
        (*peer)->Send(id, "StartScan", base::Json::array({"", quillpost::scan::Fake::kDeviceId, kOptions}));
    if (!delivered || *delivered < 1) {
      state.SkipWithError("the request reached no agent");
      break;
    }
    if (!(*peer)->WaitFinal(id, std::chrono::minutes(5))) {
      state.SkipWithError("no final reply");
      break;
    }
    auto got = (*peer)->Replies(id);
    int pages = 0;
    std::optional<Clock::time_point> first;
    for (const auto& r : got.replies) {
      if (r.kind != "page") continue;
      ++pages;
      if (!first) first = r.at;
    }
    if (pages != kPages || !got.in_order || !first) {
      state.SkipWithError("pages missing or out of order");
      break;
    }
    ackSum += ms(got.replies.front().at - sent);
    firstSum += ms(*first - sent);
    finalSum += ms((*peer)->Final(id)->at - sent);
    ++runs;
  }
  remote.reset();
  state.SetItemsProcessed(state.iterations() * kPages);
  state.counters["ack_ms"] = runs > 0 ? ackSum / runs : 0;
  state.counters["first_page_ms"] = runs > 0 ? firstSum / runs : 0;
  state.counters["final_ms"] = runs > 0 ? finalSum / runs : 0;
}
BENCHMARK(BM_EndToEnd)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  Scanner scanner;
  agent::ScanOptions opts;
  opts.Barcodes = {"Code128", "QR"};
  double firstSum = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<bool> first{true};
    double firstThis = 0;
    int delivered = 0;
    auto r =
        scanner.a.Scan(base::Context::Background(), quillpost::scan::Fake::kDeviceId, opts, [&](const agent::Page&) {
          if (first.exchange(false)) firstThis = ms(Clock::now() - start);
          ++delivered;
        });
    if (r.Err || delivered != kPages) {
      state.SkipWithError(r.Err ? r.Err->Message().c_str() : "pages missing");
      break;
    }
    firstSum += firstThis;
    ++runs;
  }
  state.SetItemsProcessed(state.iterations() * kPages);
  state.counters["first_page_ms"] = runs > 0 ? firstSum / runs : 0;
}
BENCHMARK(BM_Scan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
