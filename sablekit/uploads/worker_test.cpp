#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sablekit/base/fault_filesystem.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queue.h"
#include "sablekit/uploads/queued_jobs.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/log_records.h"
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
  void SetUp() override { open(nullptr); }
  // The queue on `fs` (nullptr: the real file system).
  void open(base::FileSystem* fs) {
    server_ = fake::FakeServer::Start().value();
    routes_ = fake::InstallUploadRoutes(*server_);
    session::Session s;
    s.BaseURL = server_->Origin();
    s.Token = "tok";
    s.OrgID = "org";
    queue_ = Queue::New(tmp_.path(), s, 5, Options{fs, &clock_}).value();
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
  // Attaches the server applied, over every storage path.
  int attachesApplied() {
    int n = 0;
    for (const auto& [name, paths] : routes_->AttachedByName()) n += static_cast<int>(paths.size());
    return n;
  }
  std::size_t puts() {
    return server_->Requests("PUT", "/storage/k" + std::to_string(routes_->AddressesIssued())).size();
  }

  qp_testing::TempDir tmp_;
  base::FakeClock clock_;
  base::FaultFileSystem ffs_;  // used by FaultyDiskWorker only; outlives the queue
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::UploadRoutes> routes_;
  std::unique_ptr<Queue> queue_;
  std::vector<Done> done_;
};

TEST_F(WorkerTest, UploadsAttachesAndReportsOnce) {
  // Large enough to go out in many pieces, read from the payload file as it is sent.
  std::string bytes(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
  auto id = enqueue(bytes);
  EXPECT_TRUE(stepped(true));
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].ID, id);
  EXPECT_EQ(done_[0].Meta, (std::map<std::string, std::string>{{"pairing", "p1"}}));
  // The server's answer word for word, its members in the order it sent them.
  EXPECT_EQ(done_[0].Result, R"({"id":1001,"path":"p/k1","attached":true})");
  EXPECT_FALSE(done_[0].Err);
  auto stored = routes_->Stored("p/k1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, bytes.size());
  EXPECT_EQ(stored->sha256, fake::Sha256Hex(bytes));
  EXPECT_EQ(stored->content_type, "application/pdf");
  EXPECT_EQ(stored->blob_type, "");  // not a blob storage host
  auto put = server_->Requests("PUT", "/storage/k1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].Header("Authorization"), "");  // no session header goes to storage
  ASSERT_EQ(routes_->AttachBodies().size(), 1u);
  EXPECT_EQ(routes_->AttachBodies()[0],
            R"({"name":"a.pdf","content_type":"application/pdf","document":7,"scanner":null,)"
            R"("path":"p/k1","pages":2,"replace":false})");
  EXPECT_FALSE(fs::exists(queue_->Root() / id));
  EXPECT_FALSE(fs::exists(queue_->Root() / (".done-" + id)));
  EXPECT_TRUE(stepped(false));
  EXPECT_EQ(done_.size(), 1u);
}

// Files queued by path go with the name and type their producer gives, whatever their extension;
// without a type the queue's own table decides.
TEST_F(WorkerTest, FilesQueuedByPathCarryTheProducersType) {
  struct Case {
    std::string file, name, type;  // name and type as the producer gives them ("": none)
    std::string wantName, wantType;
  } cases[] = {
      {"notes.txt", "notes.txt", "text/plain", "notes.txt", "text/plain"},
      {"offer.docx", "offer.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "offer.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"README", "README", "application/octet-stream", "README", "application/octet-stream"},
      {"Invoice.PDF", "Invoice.pdf", "application/pdf", "Invoice.pdf", "application/pdf"},
      {"photo.jpg", "", "", "photo.jpg", "image/jpeg"},
  };
  std::int64_t document = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = tmp_ / "in" / c.file;
    qp_testing::WriteFile(file, "bytes of " + c.file);
    Request r{.Document = ++document, .Path = file.string(), .DoNotDelete = true, .Name = c.name,
              .ContentType = c.type};
    auto id = queue_->Enqueue(base::Context::Background(), r);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(stepped(true));
    auto bodies = routes_->AttachBodies();
    ASSERT_FALSE(bodies.empty());
    auto attach = base::ParseJson(bodies.back()).value();
    EXPECT_EQ(attach["document"], document);
    EXPECT_EQ(attach["name"], c.wantName);
    EXPECT_EQ(attach["content_type"], c.wantType);
    auto stored = routes_->Stored(attach["path"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content_type, c.wantType);
  }
  EXPECT_EQ(routes_->AttachBodies().size(), std::size(cases));
  // Without a type, an extension the queue does not know is still refused.
  qp_testing::WriteFile(tmp_ / "in" / "x.txt", "x");
  EXPECT_EQ(queue_->Enqueue(base::Context::Background(), {7, (tmp_ / "in" / "x.txt").string()}).error().Message(),
            "unsupported document type or invalid document ID");
}

// What the worker does with each kind of attach answer, with the server having acted on the
// attach or not, and how the job then ends.
TEST_F(WorkerTest, AttachOutcomes) {
  struct Case {
    std::string name;
    fake::UploadFault fault;
    std::string_view state;  // after the failed step; "" for a rejection
    base::Duration next;     // from the attach's start
    int uploads;             // storage transfers until the job is done
  } cases[] = {
      {"503", {.status = 503}, kFinalizing, 15min, 2},
      {"500", {.status = 500}, kFinalizing, 15min, 2},
      {"408", {.status = 408}, kFinalizing, 15min, 2},
      {"302", {.status = 302}, kFinalizing, 15min, 2},
      {"503 after applying", {.status = 503, .apply = true}, kFinalizing, 15min, 1},
      {"302 after applying", {.status = 302, .apply = true}, kFinalizing, 15min, 1},
      // Address and attach share a route: the drop lets the address request through first.
      {"dropped", {.drop = true, .after = 1}, kFinalizing, 15min, 2},
      {"dropped after applying", {.drop = true, .apply = true, .after = 1}, kFinalizing, 15min, 1},
      {"401", {.status = 401}, kUploaded, 2s, 1},
      {"403", {.status = 403}, kUploaded, 2s, 1},
      {"429", {.status = 429}, kUploaded, 2s, 1},
      {"400", {.status = 400}, "", 0s, 1},
      {"404", {.status = 404}, "", 0s, 1},
      {"422", {.status = 422}, "", 0s, 1},
  };
  int applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->ClearFaults();
    done_.clear();
    auto id = enqueue();
    int issued_before = routes_->AddressesIssued();
    routes_->Script(fake::UploadStep::kAttach, c.fault);
    auto start = clock_.Now();
    auto r = step();
    if (c.state.empty()) {
      ASSERT_TRUE(r && *r);
      ASSERT_EQ(done_.size(), 1u);
      ASSERT_TRUE(done_[0].Err);
      EXPECT_TRUE(done_[0].Err->Message().starts_with("upload rejected: ")) << done_[0].Err->Message();
      EXPECT_FALSE(fs::exists(queue_->Root() / id));
      // Kept aside with its record: the queue may hold the only copy of the file.
      EXPECT_EQ(qp_testing::ReadFile(queue_->Root() / ".rejected" / id / "payload"), "payload bytes");
      EXPECT_EQ(record(".rejected/" + id).Document, 7);
      EXPECT_NE(qp_testing::ReadFile(queue_->Root() / ".rejected" / id / "error.json").find("upload rejected: "),
                std::string::npos);
      EXPECT_EQ(attachesApplied(), applied);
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
      EXPECT_NE(r.error().Message().find("attachment outcome unknown; verifying after 15m0s: "), std::string::npos)
          << r.error().Message();
    }
    EXPECT_TRUE(stepped(false));  // not due yet
    clock_.Advance(c.next);
    ASSERT_TRUE(stepped(true));
    if (c.uploads == 2) {
      // Verified as not attached: the whole upload starts over with a new storage address.
      EXPECT_EQ(record(id).State, kPending);
      EXPECT_TRUE(record(id).Path.empty());
      ASSERT_TRUE(stepped(true));
    }
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_FALSE(done_[0].Err);
    EXPECT_EQ(routes_->AddressesIssued() - issued_before, c.uploads);
    EXPECT_EQ(attachesApplied(), ++applied);  // exactly once
    // A verified attach has no answer to report; a retried one has the server's.
    EXPECT_EQ(done_[0].Result.empty(), c.state == kFinalizing && c.uploads == 1);
  }
}

// What a verification's answer does to a job whose attach outcome is unknown.
TEST_F(WorkerTest, VerificationOutcomes) {
  struct Case {
    std::string name;
    std::optional<fake::UploadFault> fault;  // none: the server's own answer
    bool attached;                           // the lost attach was applied
    std::string_view state;                  // after the verification step; "" when done
    bool error;
  } cases[] = {
      {"attached", std::nullopt, true, "", false},
      {"not attached", std::nullopt, false, kPending, false},
      {"500", fake::UploadFault{.status = 500}, true, kFinalizing, true},
      {"403", fake::UploadFault{.status = 403}, true, kFinalizing, true},
      {"dropped", fake::UploadFault{.drop = true, .times = -1}, true, kFinalizing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->ClearFaults();
    done_.clear();
    auto id = enqueue();
    routes_->Script(fake::UploadStep::kAttach, {.status = 503, .apply = c.attached});
    ASSERT_FALSE(step());
    clock_.Advance(15min);
    if (c.fault) routes_->Script(fake::UploadStep::kVerify, *c.fault);
    auto r = step();
    EXPECT_EQ(!r, c.error) << (r ? "" : r.error().Message());
    if (c.state.empty()) {
      ASSERT_EQ(done_.size(), 1u);
      EXPECT_EQ(done_[0].Result, "");
      continue;
    }
    auto job = record(id);
    EXPECT_EQ(job.State, c.state);
    if (c.error) {
      EXPECT_EQ(job.Attempts, 2);
      EXPECT_EQ(*job.NextAttempt - clock_.Now(), 4s);
      clock_.Advance(4s);
    }
    routes_->ClearFaults();
    while (done_.empty()) ASSERT_TRUE(stepped(true));
    EXPECT_FALSE(done_[0].Err);
  }
  EXPECT_EQ(attachesApplied(), 5);
}

// Storage-address and transfer failures are retried with the back-off, whatever their status,
// and never reported as a rejection.
TEST_F(WorkerTest, StorageFailuresAreRetried) {
  struct Case {
    std::string name;
    fake::UploadStep step;
    fake::UploadFault fault;
  } cases[] = {
      {"address 404", fake::UploadStep::kAddress, {.status = 404}},
      {"address 422", fake::UploadStep::kAddress, {.status = 422}},
      {"address dropped", fake::UploadStep::kAddress, {.drop = true, .times = -1}},
      {"put 403", fake::UploadStep::kPut, {.status = 403}},
      {"put 500", fake::UploadStep::kPut, {.status = 500}},
      // Every time: libcurl sends a PUT again when a reused connection drops it.
      {"put dropped", fake::UploadStep::kPut, {.drop = true, .times = -1}},
      {"put stored, answer lost", fake::UploadStep::kPut, {.status = 500, .apply = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->ClearFaults();
    done_.clear();
    auto id = enqueue();
    routes_->Script(c.step, c.fault);
    ASSERT_FALSE(step());
    auto job = record(id);
    EXPECT_EQ(job.State, kPending);
    EXPECT_EQ(job.Attempts, 1);
    EXPECT_EQ(*job.NextAttempt - clock_.Now(), 2s);
    EXPECT_TRUE(done_.empty());
    routes_->ClearFaults();
    clock_.Advance(2s);
    ASSERT_TRUE(stepped(true));
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_FALSE(done_[0].Err);
  }
}

// A storage transfer that moves nothing for a minute ends the attempt, long before the attempt's
// 30-minute deadline, and the job is retried with the back-off.
TEST_F(WorkerTest, StalledTransferEndsTheAttempt) {
  auto id = enqueue();
  server_->Script("PUT", "/storage/{key}", {.hang = true, .times = 1});
  std::optional<base::Result<bool>> got;
  std::atomic<bool> ended = false;
  std::jthread worker([&] {
    got = step();
    ended = true;
  });
  ASSERT_TRUE(server_->WaitForRequests(2));  // the storage address, then the PUT, held unanswered
  clock_.Advance(59s);
  EXPECT_FALSE(ended);
  clock_.Advance(1s);
  worker.join();
  server_->ReleaseHangs();
  ASSERT_TRUE(got && !*got);
  EXPECT_NE(got->error().Message().find("storage upload stalled: no bytes moved for 1m0s"), std::string::npos)
      << got->error().Message();
  auto job = record(id);
  EXPECT_EQ(job.State, kPending);
  EXPECT_EQ(job.Attempts, 1);
  EXPECT_EQ(*job.NextAttempt - clock_.Now(), 2s);
  clock_.Advance(2s);
  ASSERT_TRUE(stepped(true));
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(attachesApplied(), 1);
}

// Failures back off 2, 4, ... 256 seconds; rewriting a job's next attempt makes it due at once,
// also for a queue opened afresh.
TEST_F(WorkerTest, BackOffSequence) {
  routes_->Script(fake::UploadStep::kAddress, {.status = 500, .times = -1});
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
  routes_->ClearFaults();
  auto job = record(id);
  job.NextAttempt = clock_.Now() + 1h;
  rewrite(id, job);
  EXPECT_TRUE(stepped(false));
  job.NextAttempt.reset();
  rewrite(id, job);
  queue_->OnDone = nullptr;
  session::Session s;
  s.BaseURL = server_->Origin();
  s.Token = "tok";
  s.OrgID = "org";
  auto reopened = Queue::New(tmp_.path(), s, 5, Options{nullptr, &clock_}).value();
  reopened->OnDone = [this](const Done& d) { done_.push_back(d); };
  EXPECT_TRUE(reopened->Step(base::Context::Background()).value_or(false));
  EXPECT_EQ(done_.size(), 1u);
}

// The same world on a file system whose faults the test chooses.
class FaultyDiskWorker : public WorkerTest {
 protected:
  void SetUp() override { open(&ffs_); }
};

// A disk that takes no more writes (full): while the worker cannot write a job's record it asks
// for no storage address and sends nothing, and it waits out the growing back-off; a disk that
// fills while a file is stored costs that one transfer. Once the disk takes writes again the job
// finishes.
TEST_F(FaultyDiskWorker, FailedStateWriteBacksOff) {
  struct Case {
    std::string name;
    std::uint64_t failFrom;  // the first record write (file created) that fails
    long sentWhileFull;      // storage transfers while the disk is full
  } cases[] = {{"full from the start", 1, 0}, {"full once the file is stored", 2, 1}};
  auto sent = [&] {
    auto all = server_->Requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "PUT"; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done_.clear();
    ASSERT_FALSE(enqueue().empty());
    const long sentBefore = sent();
    const auto addressesBefore = routes_->AddressesIssued();
    ffs_.FailNth(base::FileOp::kCreate, c.failFrom, /*sticky=*/true);
    for (int wait : {2, 4, 8, 16}) {
      SCOPED_TRACE(wait);
      EXPECT_FALSE(queue_->Step(base::Context::Background()));
      for (int i = 0; i < 3; ++i) EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
      auto tries = ffs_.Calls(base::FileOp::kCreate);
      clock_.Advance(std::chrono::seconds(wait) - 1ms);
      EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
      EXPECT_EQ(ffs_.Calls(base::FileOp::kCreate), tries) << "tried again before its time";
      clock_.Advance(1ms);
    }
    EXPECT_EQ(sent() - sentBefore, c.sentWhileFull);
    EXPECT_EQ(routes_->AddressesIssued() - addressesBefore, c.sentWhileFull) << "no address while full";
    ffs_.ClearFaults();
    EXPECT_TRUE(queue_->Step(base::Context::Background()).value_or(false));
    EXPECT_EQ(done_.size(), 1u);
    EXPECT_EQ(sent() - sentBefore, c.sentWhileFull + 1);
    EXPECT_EQ(routes_->Attached("p/k" + std::to_string(routes_->AddressesIssued())), 1);
  }
}

// The worker picks the next due job from what it knows: a step with nothing due reads no record,
// however many jobs wait; one queued meanwhile is read once, when first seen.
TEST_F(FaultyDiskWorker, IdleStepsReadNoRecords) {
  for (int i = 0; i < 20; ++i) enqueue();
  routes_->Script(fake::UploadStep::kAddress, {.status = 500});
  EXPECT_FALSE(queue_->Step(base::Context::Background()));  // the first job waits; the others behind it
  auto reads = ffs_.Calls(base::FileOp::kRead);
  EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
  EXPECT_EQ(ffs_.Calls(base::FileOp::kRead), reads + 19) << "each job read once, when first seen";
  reads = ffs_.Calls(base::FileOp::kRead);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
  EXPECT_EQ(ffs_.Calls(base::FileOp::kRead), reads);
  enqueue();
  EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
  EXPECT_EQ(queue_->Step(base::Context::Background()).value_or(true), false);
  EXPECT_EQ(ffs_.Calls(base::FileOp::kRead), reads + 1);
}

TEST_F(WorkerTest, WaitingJobHoldsBackOnlyItsOwnDocument) {
  auto a = enqueue("a", 1);
  auto b = enqueue("b", 1);
  auto c = enqueue("c", 2);
  routes_->Script(fake::UploadStep::kPut, {.status = 500});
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

// A record the worker can never read is moved aside, whatever the reason, and the jobs behind it
// go on.
TEST_F(WorkerTest, UnreadableRecordIsQuarantined) {
  auto bad = enqueue();
  auto good = enqueue();
  const fs::path file = queue_->Root() / bad / "job.json";
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"not JSON", [&] { qp_testing::WriteFile(file, "{not json"); }},
      {"unknown state", [&] { qp_testing::WriteFile(file, R"({"state":"flying","document":7})"); }},
      {"missing", [&] { fs::remove(file); }},
      {"a folder", [&] { fs::remove(file), fs::create_directory(file); }},
      // Larger than any record the queue writes, a server's answers included.
      {"oversized",
       [&] {
         Job job = record(bad);
         job.Barcodes = {std::string(kMaxRecordRead, 'x')};
         rewrite(bad, job);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_TRUE(stepped(true));
    EXPECT_TRUE(fs::exists(queue_->Root() / ".quarantine" / bad / "payload"));
    EXPECT_TRUE(fs::exists(queue_->Root() / ".quarantine" / bad / "error.json"));
    EXPECT_TRUE(stepped(true));
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].ID, good);
    // Once more with the next bad record.
    fs::rename(queue_->Root() / ".quarantine" / bad, queue_->Root() / bad);
    fs::remove(queue_->Root() / bad / "error.json");
    fs::remove_all(file);
    qp_testing::WriteFile(file, MarshalJob(Job{.Document = 7, .Name = "a.pdf", .ContentType = "application/pdf"}));
    done_.clear();
    good = enqueue();
  }
}

// Jobs kept aside are deleted 30 days after they were moved there, not before; a note that
// cannot be read keeps its job.
TEST_F(WorkerTest, KeptAsideFor30Days) {
  auto rejected = enqueue();
  routes_->Script(fake::UploadStep::kAttach, {.status = 422});
  ASSERT_TRUE(stepped(true));
  auto quarantined = enqueue();
  qp_testing::WriteFile(queue_->Root() / quarantined / "job.json", "{");
  ASSERT_TRUE(stepped(true));
  clock_.Advance(1h);
  auto unknown_age = enqueue();
  qp_testing::WriteFile(queue_->Root() / unknown_age / "job.json", "{");
  ASSERT_TRUE(stepped(true));
  qp_testing::WriteFile(queue_->Root() / ".quarantine" / unknown_age / "error.json", "?");
  const auto rej = queue_->Root() / ".rejected" / rejected;
  const auto quar = queue_->Root() / ".quarantine" / quarantined;
  clock_.Advance(kKeepAside - 1h - 1s);
  EXPECT_TRUE(stepped(false));
  EXPECT_TRUE(fs::exists(rej) && fs::exists(quar));
  clock_.Advance(1h);  // the clean-up runs hourly
  EXPECT_TRUE(stepped(false));
  EXPECT_FALSE(fs::exists(rej));
  EXPECT_FALSE(fs::exists(quar));
  clock_.Advance(kKeepAside * 2);
  EXPECT_TRUE(stepped(false));
  EXPECT_TRUE(fs::exists(queue_->Root() / ".quarantine" / unknown_age / "payload"));
}

// A producer that crashed around its commit asks which files were queued: a job counts while it
// waits, once it is set aside, and for 30 days after it was sent and removed.
TEST_F(WorkerTest, SentJobsAreKnownToProducersFor30Days) {
  auto sent = enqueue("sent", 7);
  ASSERT_TRUE(stepped(true));
  ASSERT_FALSE(fs::exists(queue_->Root() / sent));
  routes_->Script(fake::UploadStep::kAttach, {.status = 422});
  enqueue("refused", 8);
  ASSERT_TRUE(stepped(true));
  enqueue("waiting", 9);
  auto queued = QueuedJobs::Read(tmp_.path());
  EXPECT_TRUE(queued.Holds(7, "a.pdf"));
  EXPECT_TRUE(queued.Holds(8, "a.pdf"));
  EXPECT_TRUE(queued.Holds(9, "a.pdf"));
  EXPECT_FALSE(queued.Holds(7, "b.pdf"));
  EXPECT_FALSE(queued.Holds(10, "a.pdf"));

  clock_.Advance(kKeepAside - 1s);
  ASSERT_TRUE(stepped(true));  // the waiting job is sent; the clean-up keeps the first note
  EXPECT_TRUE(QueuedJobs::Read(tmp_.path()).Holds(7, "a.pdf"));
  clock_.Advance(1h);
  EXPECT_TRUE(stepped(false));
  queued = QueuedJobs::Read(tmp_.path());
  EXPECT_FALSE(queued.Holds(7, "a.pdf"));
  EXPECT_TRUE(queued.Holds(9, "a.pdf"));
}

// A sent job whose note cannot be written waits its back-off like any failure, holding back only
// the later jobs of its own document, and after three tries leaves the queue without its note.
TEST_F(WorkerTest, UnwritableNoteBacksOff) {
  auto records = std::make_shared<qp_testing::LogRecords>();
  auto before = log::Default();
  log::SetDefault(log::Logger(records));
  auto a = enqueue("a", 1);
  auto b = enqueue("b", 1);
  auto c = enqueue("c", 2);
  qp_testing::WriteFile(queue_->Root() / ".finished", "");  // no note can be written
  EXPECT_FALSE(step());  // a is attached, its note fails
  EXPECT_EQ(attachesApplied(), 1);
  EXPECT_FALSE(step());  // c, of another document, goes ahead: attached, its note fails
  EXPECT_EQ(attachesApplied(), 2);
  EXPECT_TRUE(stepped(false)) << "b waits behind a; a and c wait for their back-off";
  clock_.Advance(2s - 1ms);
  EXPECT_TRUE(stepped(false));
  clock_.Advance(1ms);
  EXPECT_FALSE(step());  // a's second try
  EXPECT_FALSE(step());  // c's
  EXPECT_TRUE(stepped(false));
  EXPECT_TRUE(done_.empty());
  clock_.Advance(4s);
  EXPECT_TRUE(stepped(true));  // a's third try: it leaves without its note
  EXPECT_FALSE(step());        // b, behind it, is attached; its note fails
  EXPECT_TRUE(stepped(true));  // c leaves too
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0].ID, a);
  EXPECT_EQ(done_[1].ID, c);
  EXPECT_EQ(attachesApplied(), 3) << "an attach is never repeated for its note";
  EXPECT_EQ(records->Count("sent upload left without its note"), 2);

  fs::remove(queue_->Root() / ".finished");
  clock_.Advance(2s);
  EXPECT_TRUE(stepped(true));
  ASSERT_EQ(done_.size(), 3u);
  EXPECT_EQ(done_[2].ID, b);
  EXPECT_TRUE(QueuedJobs::Read(tmp_.path()).Holds(1, "a.pdf")) << "b's note";
  EXPECT_FALSE(QueuedJobs::Read(tmp_.path()).Holds(2, "a.pdf")) << "c left without one";
  log::SetDefault(before);
}

// Payloads whose producers died while staging them are removed when the worker starts, without
// waiting for the next enqueue; a payload still being staged stays.
TEST_F(WorkerTest, StartSweepsDeadStaging) {
  const fs::path dead = queue_->Root() / ".staging-dead";  // its producer lock no longer held
  qp_testing::WriteFile(dead / "producer.lock", "");
  qp_testing::WriteFile(dead / "payload", "cut off");
  const fs::path older = queue_->Root() / ".staging-older";  // of a producer without one
  qp_testing::WriteFile(older / "payload", "cut off");
  auto live = queue_->Stage(base::Context::Background());
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->Write("still coming"));
  EXPECT_TRUE(stepped(false));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(qp_testing::ReadFile((*live)->Path()), "still coming");
  Data d{.Document = 7, .Name = "a.jpg", .ContentType = "image/jpeg"};
  EXPECT_TRUE(queue_->EnqueueStaged(base::Context::Background(), std::move(*live), d));
}

// The notes of sent jobs cost bytes in proportion to the jobs, not a file each; each note goes 30
// days after its job was sent, and the notes of an older version, a file each, are still read.
TEST_F(WorkerTest, NotesOfSentJobsShareALog) {
  const fs::path notes = queue_->Root() / ".finished";
  const auto t0 = clock_.Now();
  char legacy[64];
  std::snprintf(legacy, sizeof legacy, "%012lld-old-job.json",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count()));
  qp_testing::WriteFile(notes / legacy, R"({"id":"old-job","document":99,"name":"old.pdf"})");
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(notes)) n += e.is_regular_file();
    return n;
  };
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) enqueue("x", 1000 + i);
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(stepped(true));
  EXPECT_EQ(files(), 2u) << "the older version's note and one log";
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(notes)) bytes += e.file_size();
  EXPECT_LT(bytes, kJobs * 200u);
  auto queued = QueuedJobs::Read(tmp_.path());
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(queued.Holds(1000 + i, "a.pdf")) << i;
  EXPECT_TRUE(queued.Holds(99, "old.pdf"));

  clock_.Advance(50min);
  enqueue("later", 2000);
  ASSERT_TRUE(stepped(true));
  clock_.Advance(2h);
  enqueue("next", 2001);
  ASSERT_TRUE(stepped(true));
  // 30 days after the first jobs: their notes go, the later ones stay.
  clock_.Advance(kKeepAside - 2h - 50min + 1s);
  EXPECT_TRUE(stepped(false));
  queued = QueuedJobs::Read(tmp_.path());
  EXPECT_FALSE(queued.Holds(1000, "a.pdf"));
  EXPECT_FALSE(queued.Holds(99, "old.pdf"));
  EXPECT_TRUE(queued.Holds(2000, "a.pdf"));
  EXPECT_TRUE(queued.Holds(2001, "a.pdf"));
  clock_.Advance(1h);
  EXPECT_TRUE(stepped(false));
  queued = QueuedJobs::Read(tmp_.path());
  EXPECT_FALSE(queued.Holds(2000, "a.pdf"));
  EXPECT_TRUE(queued.Holds(2001, "a.pdf"));
  clock_.Advance(2h);
  EXPECT_TRUE(stepped(false));
  EXPECT_FALSE(QueuedJobs::Read(tmp_.path()).Holds(2001, "a.pdf"));
  EXPECT_EQ(files(), 0u);
}

TEST_F(WorkerTest, RefusesUnsafeStorageURL) {
  routes_->OverrideStorageURL("http://storage.example/put");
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

// An outage is reported once, however many jobs of however many documents fail meanwhile, and
// its end once.
TEST_F(WorkerTest, OneWarningPerOutage) {
  auto records = std::make_shared<qp_testing::LogRecords>();
  auto before = log::Default();
  log::SetDefault(log::Logger(records));
  for (std::int64_t document : {1, 2, 3}) {
    enqueue("a", document);
    enqueue("b", document);
  }
  routes_->Script(fake::UploadStep::kAddress, {.status = 503, .times = -1});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> finished = 0;
  queue_->OnDone = [&](const Done&) { ++finished; };
  std::jthread worker([this, ctx = ctx] { queue_->Run(ctx); });
  // Moves the clock a second at a time, paced so that a step in flight is never cut short.
  auto runUntil = [&](const std::function<bool()>& reached) {
    for (int i = 0; i < 5000 && !reached(); ++i) {
      clock_.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    return reached();
  };
  ASSERT_TRUE(runUntil([&] { return server_->Requests("POST", "/api/files").size() >= 12; }));
  routes_->ClearFaults();
  ASSERT_TRUE(runUntil([&] { return finished == 6; }));
  cancel();
  worker.join();
  log::SetDefault(before);
  EXPECT_EQ(records->Count("background upload retained for retry"), 1);
  EXPECT_EQ(records->Count("background uploads resumed"), 1);
  auto resumed = records->With("background uploads resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].level, log::LevelNotice);
}

}  // namespace
}  // namespace sablekit::uploads
