// A real agent on the fake server for the local API's tests: a settings store, the durable upload
// queue with the fake upload routes, a document route, an import runner, and a local API server
// over them. Signing in is up to each test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/base/filesystem.h"
#include "sablekit/base/json.h"
#include "src/agent/agent.h"
#include "src/config/store.h"
#include "src/importer/importer.h"
#include "src/localapi/server.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace quillpost::localapi::testing {

namespace fake = qp_testing::fakeserver;
using Json = sablekit::base::Json;

// Upload outcomes as the agent reports them and as the server relays them to pairings.
class Outbox {
 public:
  void Record(const sablekit::uploads::Done& d) {
    std::lock_guard lock(mu_);
    done_.push_back(d);
    cv_.notify_all();
  }
  // Waits (in real time, generously) for n finished or rejected uploads.
  std::vector<sablekit::uploads::Done> WaitForDone(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, qp_testing::kHangLimit, [&] { return done_.size() >= n; });
    return done_;
  }
  struct Sent {
    std::string pairing;
    Json message;
  };
  DeliverFunc Func() {
    return [this](const std::string& pairing, const Message& m) {
      std::lock_guard lock(mu_);
      Json j = m;
      sent_.push_back({pairing, std::move(j)});
      cv_.notify_all();
      return true;
    };
  }
  // Waits (in real time, generously) for n messages.
  std::vector<Sent> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, qp_testing::kHangLimit, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<Sent> All() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;                     // guarded by mu_
  std::vector<sablekit::uploads::Done> done_;  // guarded by mu_
};

// The real durable queue, keeping a copy of every payload queued through it.
class RecordingQueue final : public agent::Queue {
 public:
  // `scratch`: a folder of its own on the queue's file system.
  RecordingQueue(std::shared_ptr<agent::Queue> q, std::filesystem::path scratch)
      : q_(std::move(q)), scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
  }
  sablekit::base::Result<std::string> Enqueue(const sablekit::base::Context& ctx,
                                              const sablekit::uploads::Request& r) override {
    return q_->Enqueue(ctx, r);
  }
  sablekit::base::Result<std::string> EnqueueData(const sablekit::base::Context& ctx,
                                                  const sablekit::uploads::Data& d) override {
    auto id = q_->EnqueueData(ctx, d);
    if (id) {
      std::lock_guard lock(mu_);
      data_.push_back(d);
      ids_.push_back(*id);
    }
    return id;
  }
  sablekit::base::Result<std::unique_ptr<sablekit::uploads::Staged>> Stage(
      const sablekit::base::Context& ctx) override {
    return q_->Stage(ctx);
  }
  // Records the staged bytes as the payload. They are read once the commit is over, so that reading
  // them does not eat into the caller's deadline; a second name keeps them however soon the job is
  // sent and removed.
  sablekit::base::Result<std::string> EnqueueStaged(const sablekit::base::Context& ctx,
                                                    std::unique_ptr<sablekit::uploads::Staged> staged,
                                                    const sablekit::uploads::Data& d) override {
    const std::filesystem::path kept = scratch_ / std::to_string(++kept_);
    std::filesystem::create_hard_link(staged->Path(), kept);
    auto id = q_->EnqueueStaged(ctx, std::move(staged), d);
    if (id) {
      sablekit::uploads::Data data = d;
      data.Bytes = qp_testing::ReadFile(kept);
      std::lock_guard lock(mu_);
      data_.push_back(std::move(data));
      ids_.push_back(*id);
    }
    std::filesystem::remove(kept);
    return id;
  }
  void Run(const sablekit::base::Context& ctx) override { q_->Run(ctx); }
  void SetOnDone(std::function<void(const sablekit::uploads::Done&)> fn) override { q_->SetOnDone(std::move(fn)); }

  std::vector<sablekit::uploads::Data> Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::string> IDs() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::shared_ptr<agent::Queue> q_;
  const std::filesystem::path scratch_;
  std::atomic<int> kept_{0};
  std::mutex mu_;
  std::vector<sablekit::uploads::Data> data_;  // guarded by mu_
  std::vector<std::string> ids_;               // guarded by mu_
};

struct AgentFixture {
  std::unique_ptr<fake::FakeServer> server = fake::FakeServer::Start().value();
  std::shared_ptr<fake::UploadRoutes> uploads = fake::InstallUploadRoutes(*server);
  qp_testing::TempDir dir;
  std::unique_ptr<config::Store> store = config::Open(dir / "config.json").value();
  Origins origins{BuiltInOrigins(false), {}};
  Outbox outbox;
  // Before the agent, so that it outlives the agent's queue workers, which report to it.
  Server api{agent, origins};
  agent::Agent agent;
  importer::Importer imports;
  std::shared_ptr<RecordingQueue> queue;     // set at sign-in
  const std::string own = server->Origin();  // the pairing host of the signed-in server
  const std::string other = "https://other.example";

  AgentFixture() {
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
      m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
    });
    server->Route("GET", "/api/documents/{id}", [](const fake::Request&, const fake::Params& p) {
      return fake::JsonResponse({{"id", std::stoll(p.at("id"))}, {"name", "Invoice"}});
    });
    agent.Version = "1.2.3";
    agent.Config = store.get();
    agent.CacheDir = dir / "cache";
    agent.UploadDir = dir / "uploads";
    agent.LoadRules = [](const sablekit::base::Context&,
                         const sablekit::session::Session&) -> sablekit::base::Result<agent::RulesPtr> {
      return nullptr;
    };
    agent.OpenQueue = [this](const std::filesystem::path& root, const sablekit::session::Session& s,
                             std::int64_t user) -> sablekit::base::Result<std::shared_ptr<agent::Queue>> {
      auto q = agent::OpenUploadsQueue(root, s, user);
      if (!q) return sablekit::base::Fail(q.error());
      queue = std::make_shared<RecordingQueue>(std::move(*q), dir / "recorded");
      return std::shared_ptr<agent::Queue>(queue);
    };
    agent.OnUploadDone = [this](const sablekit::uploads::Done& d) {
      api.UploadDone(d);
      outbox.Record(d);  // after the relay, so a test that saw it sees the messages too
    };
    imports.Dir = dir / "jobs";
    imports.Session = [this] { return agent.Session(); };
    imports.Queue = [this]() -> importer::Enqueuer {
      auto q = agent.Queue();
      if (!q) return {};
      return
          [q](const sablekit::base::Context& ctx, const sablekit::uploads::Request& r) { return q->Enqueue(ctx, r); };
    };
    api.Importer = &imports;
    api.Deliver = outbox.Func();
  }
  ~AgentFixture() {
    imports.Stop();
    api.Close();
  }

  bool signIn(bool remember = true) {
    return agent.SetSession(sablekit::base::Context::Background(), own, "tok", "org", "Browser/1", remember);
  }

  // Calls a method with arguments given as one JSON array text.
  sablekit::base::Result<Json> call(const std::string& origin, const std::string& method,
                                    const std::string& args = "[]", const std::string& pairing = "pair-1") {
    std::vector<Json> list;
    for (auto& a : Json::parse(args)) list.push_back(a);
    return api.Call(sablekit::base::Context::Background(), pairing, origin, method, list);
  }
};

// The sizes of the payloads being staged in the agent's upload queues.
inline std::vector<std::uintmax_t> StagedSizes(const std::filesystem::path& uploads) {
  std::vector<std::uintmax_t> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "payload" && it->path().parent_path().filename().string().starts_with(".staging-")) {
      out.push_back(std::filesystem::file_size(it->path(), ec));
    }
  }
  return out;
}

// Takes a queue's enqueue lock as another producer would, waiting for it (generously): the queue's
// worker holds it for a moment as it starts, to sweep payloads left by dead producers.
inline std::unique_ptr<sablekit::base::FileLock> HoldEnqueueLock(const std::filesystem::path& queueRoot) {
  std::unique_ptr<sablekit::base::FileLock> held;
  qp_testing::Eventually([&] {
    auto lock = sablekit::base::DefaultFileSystem().Lock(queueRoot / ".enqueue.lock", 0600);
    if (lock) held = std::move(*lock);
    return held != nullptr;
  });
  return held;
}

}  // namespace quillpost::localapi::testing
