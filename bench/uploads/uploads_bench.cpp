// The upload queue end to end on loopback: queueing a file and sending it through storage address,
// PUT and attach, against a plain libcurl PUT of the same bytes to the same server in the same run;
// the rate of small uploads, queued and drained; and the cost of an idle step of a long queue.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "sablekit/uploads/queue.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using sablekit::base::Context;

constexpr std::size_t kLargeBytes = 200u << 20;
constexpr int kSmallFiles = 200;
constexpr std::size_t kSmallBytes = 16u << 10;

std::string pattern(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return b;
}

// One server, one folder and the large source file, shared by every benchmark of the run.
struct World {
  World() {
    server = fake::FakeServer::Start().value();
    routes = fake::InstallUploadRoutes(*server);
    large = tmp / "large.pdf";
    std::FILE* f = std::fopen(large.c_str(), "wb");
    std::string chunk = pattern(1u << 20, 7);
    for (std::size_t done = 0; done < kLargeBytes; done += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    sablekit::session::Session s;
    s.BaseURL = server->Origin();
    s.Token = "tok";
    s.OrgID = "org";
    queue = sablekit::uploads::Queue::New(tmp / "queue", s, 1).value();
  }

  // Steps until the queue is empty; false on a failed step.
  bool drain(benchmark::State& state) {
    for (;;) {
      auto r = queue->Step(Context::Background());
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return false;
      }
      if (!*r) return true;
    }
  }

  qp_testing::TempDir tmp;
  std::unique_ptr<fake::FakeServer> server;
  std::shared_ptr<fake::UploadRoutes> routes;
  fs::path large;
  std::unique_ptr<sablekit::uploads::Queue> queue;
};

World& world() {
  static World w;
  return w;
}

void BM_LargeQueued(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto id = w.queue->Enqueue(Context::Background(), {7, w.large.string(), false, true});
    if (!id) {
      state.SkipWithError(id.error().Message().c_str());
      return;
    }
    if (!w.drain(state)) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
  w.server->ClearRequests();
}
BENCHMARK(BM_LargeQueued)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::size_t readFile(char* buf, std::size_t size, std::size_t n, void* file) {
  return std::fread(buf, size, n, static_cast<std::FILE*>(file));
}

void BM_LargeRawPut(benchmark::State& state) {
  auto& w = world();
  std::string url = w.server->Origin() + "/storage/raw";
  for (auto _ : state) {
    std::FILE* f = std::fopen(w.large.c_str(), "rb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFile);
    curl_easy_setopt(curl, CURLOPT_READDATA, f);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kLargeBytes));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/pdf");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::fclose(f);
    if (rc != CURLE_OK || status / 100 != 2) {
      state.SkipWithError("plain PUT failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
  w.server->ClearRequests();
}
BENCHMARK(BM_LargeRawPut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 200 small files queued from memory, then sent one after another; items are files.
void BM_SmallQueued(benchmark::State& state) {
  auto& w = world();
  std::vector<std::string> payloads;
  for (int i = 0; i < kSmallFiles; ++i) payloads.push_back(pattern(kSmallBytes, static_cast<unsigned>(i)));
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      sablekit::uploads::Data d;
      d.Document = 7;
      d.Name = "page" + std::to_string(i) + ".jpg";
      d.ContentType = "image/jpeg";
      d.Bytes = payloads[static_cast<std::size_t>(i)];
      if (auto id = w.queue->EnqueueData(Context::Background(), d); !id) {
        state.SkipWithError(id.error().Message().c_str());
        return;
      }
    }
    if (!w.drain(state)) return;
    w.server->ClearRequests();
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_SmallQueued)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One idle step of a queue holding 5,000 jobs of one document whose first is waiting out its
// back-off: what the worker pays once a second while a long queue waits.
void BM_IdleStep5000(benchmark::State& state) {
  constexpr int kJobs = 5000;
  auto& w = world();
  qp_testing::TempDir tmp;
  sablekit::base::FakeClock clock;
  sablekit::session::Session s;
  s.BaseURL = w.server->Origin();
  s.Token = "tok";
  s.OrgID = "org";
  auto queue = sablekit::uploads::Queue::New(tmp / "queue", s, 1, {nullptr, &clock}).value();
  sablekit::uploads::Data d;
  d.Document = 7;
  d.Name = "page.jpg";
  d.ContentType = "image/jpeg";
  d.Bytes = pattern(kSmallBytes, 1);
  auto first = queue->EnqueueData(Context::Background(), d);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  w.routes->Script(fake::UploadStep::kAddress, {.status = 500});
  if (queue->Step(Context::Background())) {
    state.SkipWithError("the first upload did not fail as scripted");
    return;
  }
  // The others as copies of the first, named to sort after it (copied, not queued: no flushing).
  for (int i = 1; i < kJobs; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%05d", i);
    fs::copy(queue->Root() / *first, queue->Root() / (*first + suffix));
  }
  (void)queue->Step(Context::Background());  // the first sight of each job is not idle
  for (auto _ : state) {
    auto r = queue->Step(Context::Background());
    if (!r || *r) {
      state.SkipWithError("a step that should have been idle was not");
      return;
    }
  }
  w.server->ClearRequests();
}
BENCHMARK(BM_IdleStep5000)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseRealTime();

}  // namespace
