#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "sablekit/base/json.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queue.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/temp_dir.h"

namespace sablekit::uploads {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;

// The server side of uploads on the fake server: storage addresses, a storage bucket and the
// attached files, with the attach answer under the test's control.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    server_->Route("POST", "/api/files", [this](const fake::Request& req, const fake::Params&) {
      auto body = base::ParseJson(req.body).value();
      std::lock_guard lock(mu_);
      if (!body.contains("path")) {
        std::string key = "k" + std::to_string(++issued_);
        std::string url = storage_url_.empty() ? server_->Origin() + "/storage/" + key : storage_url_;
        return fake::JsonResponse({{"url", url}, {"path", "p/" + key}});
      }
      attach_bodies_.push_back(req.body);
      if (attach_status_ != 0) return fake::Response{attach_status_, {}, "{}"};
      attached_[body["path"].get<std::string>()]++;
      auto answer = fake::JsonResponse({{"id", 99}, {"ok", true}});
      if (apply_then_fail_) answer.status = 503;  // done, but the answer says otherwise
      return answer;
    });
    server_->Route("PUT", "/storage/{key}", [this](const fake::Request& req, const fake::Params& p) {
      std::lock_guard lock(mu_);
      stored_["p/" + p.at("key")] = req.body;
      return fake::Response{201, {}, ""};
    });
    server_->Route("GET", "/api/files/path", [this](const fake::Request& req, const fake::Params&) {
      std::lock_guard lock(mu_);
      return fake::Response{attached_.contains(req.QueryValue("path")) ? 200 : 404, {}, "{}"};
    });
    session::Session s;
    s.BaseURL = server_->Origin();
    s.Token = "tok";
    s.OrgID = "org";
    queue_ = Queue::New(tmp_.path(), s, 5, Options{nullptr, &clock_}).value();
    queue_->OnDone = [this](const Done& d) { done_.push_back(d); };
  }

  std::string enqueue(std::string bytes = "payload bytes", std::int64_t document = 7) {
    Data d;
    d.Document = document;
    d.Name = "a.pdf";
    d.ContentType = "application/pdf";
    d.Bytes = std::move(bytes);
    d.Pages = 2;
    d.Meta = {{"pairing", "p1"}};
    auto id = queue_->EnqueueData(base::Context::Background(), d);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  Job record(const std::string& id) {
    auto job = ParseJob(qp_testing::ReadFile(queue_->Root() / id / "job.json"));
    EXPECT_TRUE(job) << id << ": " << job.error().Message();
    return job.value_or(Job{});
  }
  void rewrite(const std::string& id, const Job& job) {
    qp_testing::WriteFile(queue_->Root() / id / "job.json", MarshalJob(job));
  }
  base::Result<bool> step() { return queue_->Step(base::Context::Background()); }
  // A step that ends without error, with or without progress as wanted.
  ::testing::AssertionResult stepped(bool progress) {
    auto r = step();
    if (!r) return ::testing::AssertionFailure() << "step failed: " << r.error().Message();
    if (*r != progress) return ::testing::AssertionFailure() << "step progress " << *r;
    return ::testing::AssertionSuccess();
  }
  int attachedCount(const std::string& path) {
    std::lock_guard lock(mu_);
    return attached_.contains(path) ? attached_[path] : 0;
  }
  int attaches_applied() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : attached_) n += count;
    return n;
  }
  std::size_t attaches() {
    std::lock_guard lock(mu_);
    return attach_bodies_.size();
  }
  std::size_t puts() {
    return server_->Requests().size() - server_->Requests("POST", "/api/files").size() -
           server_->Requests("GET", "/api/files/path").size();
  }

  qp_testing::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<fake::FakeServer> server_;
  std::unique_ptr<Queue> queue_;
  std::vector<Done> done_;

  std::mutex mu_;
  int issued_ = 0;                             // guarded by mu_
  std::string storage_url_;                    // guarded by mu_; overrides the storage address
  int attach_status_ = 0;                      // guarded by mu_; answer attaches with it, not applied
  bool apply_then_fail_ = false;               // guarded by mu_
  std::vector<std::string> attach_bodies_;     // guarded by mu_
  std::map<std::string, std::string> stored_;  // guarded by mu_
  std::map<std::string, int> attached_;        // guarded by mu_
};

TEST_F(WorkerTest, UploadsAttachesAndReportsOnce) {
  auto id = enqueue();
  EXPECT_TRUE(stepped(true));
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].ID, id);
  EXPECT_EQ(done_[0].Meta, (std::map<std::string, std::string>{{"pairing", "p1"}}));
  EXPECT_EQ(done_[0].Result, R"({"id":99,"ok":true})");
  EXPECT_FALSE(done_[0].Err);
  EXPECT_EQ(stored_["p/k1"], "payload bytes");
  ASSERT_EQ(attach_bodies_.size(), 1u);
  EXPECT_EQ(attach_bodies_[0], R"({"name":"a.pdf","content_type":"application/pdf","document":7,"scanner":null,)"
                               R"("path":"p/k1","pages":2,"replace":false})");
  EXPECT_FALSE(fs::exists(queue_->Root() / id));
  EXPECT_FALSE(fs::exists(queue_->Root() / (".done-" + id)));
  EXPECT_TRUE(stepped(false));
  EXPECT_EQ(done_.size(), 1u);
}

// What the worker does with each kind of attach answer.
TEST_F(WorkerTest, AttachOutcomes) {
  struct Case {
    int status;              // 0: connection dropped
    std::string_view state;  // after the failed step; "" for a rejection
    base::Duration next;     // from the attach's start
  } cases[] = {
      {503, kFinalizing, 15min},
      {500, kFinalizing, 15min},
      {408, kFinalizing, 15min},
      {302, kFinalizing, 15min},
      {0, kFinalizing, 15min},
      {401, kUploaded, 2s},
      {403, kUploaded, 2s},
      {429, kUploaded, 2s},
      {400, "", 0s},
      {404, "", 0s},
      {422, "", 0s},
  };
  int applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_->ClearFaults();
    done_.clear();
    auto id = enqueue();
    if (c.status == 0) {
      server_->Script("POST", "/api/files", {.drop = true, .after = 1, .times = 1});
    } else {
      server_->Script("POST", "/api/files", {.status = c.status, .after = 1, .times = 1});
    }
    auto start = clock_.Now();
    auto r = step();
    if (c.state.empty()) {
      ASSERT_TRUE(r && *r);
      ASSERT_EQ(done_.size(), 1u);
      ASSERT_TRUE(done_[0].Err);
      EXPECT_TRUE(done_[0].Err->Message().starts_with("upload rejected: ")) << done_[0].Err->Message();
      EXPECT_FALSE(fs::exists(queue_->Root() / id));
      // Kept aside: the queue may hold the only copy of the file.
      EXPECT_EQ(qp_testing::ReadFile(queue_->Root() / ".rejected" / id / "payload"), "payload bytes");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(done_.empty());
    auto job = record(id);
    EXPECT_EQ(job.State, c.state);
    EXPECT_EQ(job.Attempts, 1);
    ASSERT_TRUE(job.NextAttempt);
    EXPECT_EQ(*job.NextAttempt - start, c.next);
    if (c.state == kFinalizing) {
      EXPECT_TRUE(r.error().Message().find("attachment outcome unknown; verifying after 15m0s: ") != std::string::npos)
          << r.error().Message();
    }
    auto puts_before = stored_.size();
    EXPECT_TRUE(stepped(false));  // not due yet
    clock_.Advance(c.next);
    ASSERT_TRUE(stepped(true));
    // A retried attach sends no new upload; a verification finds nothing attached and starts over.
    if (c.state == kUploaded) {
      EXPECT_EQ(stored_.size(), puts_before);
      ASSERT_EQ(done_.size(), 1u);
    } else if (c.status == 0) {
      // A dropped connection still lets the server act on the attach: verified, not repeated.
      ASSERT_EQ(done_.size(), 1u);
      EXPECT_EQ(done_[0].Result, "");
    } else {
      EXPECT_EQ(record(id).State, kPending);
      EXPECT_TRUE(record(id).Path.empty());
      ASSERT_TRUE(stepped(true));
      ASSERT_EQ(done_.size(), 1u);
    }
    EXPECT_EQ(attaches_applied(), ++applied);
    EXPECT_FALSE(done_[0].Err);
  }
}

// An attach that the server applied but whose answer was lost is verified, never repeated.
TEST_F(WorkerTest, ApplyThenFailIsVerifiedNotRepeated) {
  apply_then_fail_ = true;
  auto id = enqueue();
  EXPECT_FALSE(step());
  EXPECT_EQ(record(id).State, kFinalizing);
  apply_then_fail_ = false;
  clock_.Advance(15min);
  ASSERT_TRUE(stepped(true));
  EXPECT_EQ(attachedCount("p/k1"), 1);
  EXPECT_EQ(attaches(), 1u);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].Result, "");
  EXPECT_FALSE(done_[0].Err);
}

TEST_F(WorkerTest, VerificationFailureKeepsWaiting) {
  auto id = enqueue();
  server_->Script("POST", "/api/files", {.status = 503, .after = 1, .times = 1});
  EXPECT_FALSE(step());
  clock_.Advance(15min);
  server_->Script("GET", "/api/files/path", {.status = 500, .times = 1});
  EXPECT_FALSE(step());
  auto job = record(id);
  EXPECT_EQ(job.State, kFinalizing);
  EXPECT_EQ(job.Attempts, 2);
  EXPECT_EQ(*job.NextAttempt - clock_.Now(), 4s);
}

// Failures back off 2, 4, ... 256 seconds; rewriting a job's next attempt makes it due at once,
// also for a queue opened afresh.
TEST_F(WorkerTest, BackOffSequence) {
  server_->Script("POST", "/api/files", {.status = 500});
  auto id = enqueue();
  for (int want : {2, 4, 8, 16, 32, 64, 128, 256, 256, 256}) {
    SCOPED_TRACE(want);
    EXPECT_FALSE(step());
    auto job = record(id);
    EXPECT_EQ(*job.NextAttempt - clock_.Now(), std::chrono::seconds(want));
    clock_.Advance(std::chrono::seconds(want) - 1ms);
    EXPECT_TRUE(stepped(false));
    clock_.Advance(1ms);
  }
  server_->ClearFaults();
  auto job = record(id);
  job.NextAttempt = clock_.Now() + 1h;
  rewrite(id, job);
  EXPECT_TRUE(stepped(false));
  job.NextAttempt.reset();
  rewrite(id, job);
  EXPECT_TRUE(stepped(true));
  EXPECT_EQ(done_.size(), 1u);
}

TEST_F(WorkerTest, WaitingJobHoldsBackOnlyItsOwnDocument) {
  auto a = enqueue("a", 1);
  auto b = enqueue("b", 1);
  auto c = enqueue("c", 2);
  server_->Script("POST", "/api/files", {.status = 500, .times = 1});
  EXPECT_FALSE(step());        // a fails
  EXPECT_TRUE(stepped(true));  // c goes ahead of b, which waits behind a
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].ID, c);
  EXPECT_TRUE(stepped(false));
  clock_.Advance(2s);
  EXPECT_TRUE(stepped(true));
  EXPECT_TRUE(stepped(true));
  ASSERT_EQ(done_.size(), 3u);
  EXPECT_EQ(done_[1].ID, a);
  EXPECT_EQ(done_[2].ID, b);
}

TEST_F(WorkerTest, UnreadableRecordIsQuarantined) {
  auto bad = enqueue();
  auto good = enqueue();
  for (std::string text : {"{not json", R"({"state":"flying","document":7})"}) {
    qp_testing::WriteFile(queue_->Root() / bad / "job.json", text);
    EXPECT_TRUE(stepped(true));
    EXPECT_TRUE(fs::exists(queue_->Root() / ".quarantine" / bad / "payload"));
    EXPECT_TRUE(fs::exists(queue_->Root() / ".quarantine" / bad / "error.json"));
    EXPECT_TRUE(stepped(true));
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].ID, good);
    if (text.starts_with("{not")) {  // once more with the other bad record
      fs::rename(queue_->Root() / ".quarantine" / bad, queue_->Root() / bad);
      fs::remove(queue_->Root() / bad / "error.json");
      done_.clear();
      good = enqueue();
    }
  }
}

TEST_F(WorkerTest, RefusesUnsafeStorageURL) {
  storage_url_ = "http://storage.example/put";
  auto id = enqueue();
  auto r = step();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("upload API returned an invalid storage URL"), std::string::npos);
  EXPECT_EQ(record(id).State, kPending);
  EXPECT_TRUE(server_->Requests("PUT", "/put").empty());
}

TEST_F(WorkerTest, SecondWorkerStepsIdly) {
  enqueue();
  auto held = base::DefaultFileSystem().Lock(queue_->Root() / ".worker.lock", 0600);
  ASSERT_TRUE(held);
  EXPECT_TRUE(stepped(false));
  EXPECT_TRUE(server_->Requests().empty());
  held->reset();
  EXPECT_TRUE(stepped(true));
}

TEST_F(WorkerTest, LeftOverDoneFolderIsRemovedWithoutHook) {
  auto id = enqueue();
  fs::rename(queue_->Root() / id, queue_->Root() / (".done-" + id));
  EXPECT_TRUE(stepped(true));
  EXPECT_FALSE(fs::exists(queue_->Root() / (".done-" + id)));
  EXPECT_TRUE(done_.empty());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(WorkerTest, RunWakesOnEnqueueAndStopsWithContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable changed;
  int finished = 0;  // guarded by mu
  queue_->OnDone = [&](const Done&) {
    std::lock_guard lock(mu);
    ++finished;
    changed.notify_all();
  };
  std::jthread worker([this, ctx = ctx] { queue_->Run(ctx); });
  ASSERT_TRUE(clock_.WaitForTimers(1));  // idle: waiting for work
  enqueue();
  enqueue();
  {
    // The fake clock never moves: only the enqueue's wake-up can have started the worker.
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 2; }));
  }
  cancel();
  worker.join();
}

}  // namespace
}  // namespace sablekit::uploads
