// Page uploads over the data port against the limits of the queue behind them: how long an upload
// waits for other producers, how much all uploads may stage at once, a nearly full disk, and what
// a failure tells the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sablekit/base/fault_filesystem.h"
#include "src/localapi/agent_fixture_test.h"
#include "src/localapi/data_internal.h"
#include "src/localapi/raw_http_test.h"
#include "testing/support/log_records.h"

namespace quillpost::localapi {
namespace {

using namespace testing;  // the fixture and the raw HTTP helpers
namespace fs = std::filesystem;
namespace base = sablekit::base;

const std::string kBoundary = "----qpLimits";
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary;

std::string filePart(const std::string& name, std::string_view data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) + "\r\n--" + kBoundary + "--\r\n";
}

std::string answer(std::string_view message) { return Json{{"message", message}}.dump() + "\n"; }

// An upload on its own connection, its body sent in as many pieces as the test likes.
class Posting {
 public:
  // `body` must outlive the posting.
  Posting(int port, const std::string& host, std::string_view body) : body_(body), fd_(dial(port, false)) {
    sendAll(fd_, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                     "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
  }
  ~Posting() { ::close(fd_); }
  // Sends the body up to `end` bytes.
  void SendTo(std::size_t end) {
    sendAll(fd_, body_.substr(sent_, end - sent_));
    sent_ = end;
  }
  // Sends the rest and reads the answer.
  Reply Finish() {
    SendTo(body_.size());
    std::string pending;
    return readReply(fd_, pending);
  }
  // Sends the rest, ends the sending side (the connection stays open for the answer) and reads
  // the answer.
  Reply FinishAndHalfClose() {
    SendTo(body_.size());
    ::shutdown(fd_, SHUT_WR);
    std::string pending;
    return readReply(fd_, pending);
  }

 private:
  std::string_view body_;
  int fd_;
  std::size_t sent_ = 0;
};

class UploadLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.api.Clock = &clock;
    t.agent.Log = sablekit::log::Logger(records);
    // The real queue on a file system and a free-space count the test controls.
    t.agent.OpenQueue = [this](const fs::path& root, const sablekit::session::Session& s,
                               std::int64_t user) -> base::Result<std::shared_ptr<agent::Queue>> {
      sablekit::uploads::Options options;
      options.FS = &disk;
      // A disk with `free` bytes before the pages being staged took their share.
      options.FreeSpace = [this](const fs::path&) -> base::Result<std::uint64_t> {
        if (free.load() == kPlenty) return kPlenty;
        std::uint64_t used = 0;
        for (auto n : StagedSizes(t.agent.UploadDir)) used += n;
        return free.load() - std::min<std::uint64_t>(used, free.load());
      };
      auto q = agent::OpenUploadsQueue(root, s, user, options);
      if (!q) return base::Fail(q.error());
      t.queue = std::make_shared<RecordingQueue>(std::move(*q), t.dir / "recorded");
      return std::shared_ptr<agent::Queue>(t.queue);
    };
    int base = freePortBase();
    // Bodies are held open on purpose here, for as long as a loaded machine takes to stage the others.
    t.api.BodyTimeout = std::chrono::minutes(10);
    t.api.FirstPort = base;
    t.api.LastPort = base + 5;
    auto opened = t.api.ServeData([this](std::string_view tok) -> std::optional<Pairing> {
      if (tok == "tok-own" && !linksGone) return Pairing{"pair-own", t.own};
      return std::nullopt;
    });
    ASSERT_TRUE(opened) << opened.error().Message();
    port = *opened;
    host = "localhost:" + std::to_string(port);
    ASSERT_TRUE(t.signIn());
  }

  Reply post(const std::string& name, std::string_view data) {
    return Posting(port, host, filePart(name, data)).Finish();
  }

  fs::path queueRoot() const { return fs::directory_iterator(t.agent.UploadDir)->path(); }

  // Before the fixture, which stops the queue that uses them.
  base::FakeClock clock;
  base::FaultFileSystem disk;
  static constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;
  std::atomic<std::uint64_t> free{kPlenty};
  std::atomic<bool> linksGone{false};  // the pairings are reset, as while the agent stops
  std::shared_ptr<qp_testing::LogRecords> records = std::make_shared<qp_testing::LogRecords>();
  AgentFixture t;
  int port = 0;
  std::string host;
};

// An upload whose page cannot be committed because other producers hold the queue waits no
// longer than its deadline, and is told to try again; the data port's thread is free again.
TEST_F(UploadLimitsTest, CommitWaitsNoLongerThanItsDeadline) {
  auto held = HoldEnqueueLock(queueRoot());
  ASSERT_TRUE(held);
  const std::string body = filePart("a.jpg", "page bytes");
  Posting waiting(port, host, body);
  std::optional<Reply> reply;
  std::jthread reader([&] { reply = waiting.Finish(); });
  // Its deadline for the wait to begin, then the one of its commit, once its page is settled.
  ASSERT_TRUE(clock.WaitForTimers(2)) << "the upload does not wait with a deadline";
  clock.Advance(detail::kQueueWait);
  reader.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, answer(detail::kBusyText));
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
  EXPECT_TRUE(t.queue->IDs().empty());

  held.reset();
  EXPECT_EQ(post("a.jpg", "page bytes").status, 200);
}

// Uploads waiting for other producers hold none of the data port's threads: more of them than
// the port has threads all have their bodies read, a page image is answered meanwhile, and the
// port stops (the waiting uploads told to try again, nothing kept) while the queue is still held.
TEST_F(UploadLimitsTest, UploadsWaitingForTheQueueHoldNoThread) {
  qp_testing::WriteFile(t.agent.CacheDir / "Scan-p1.jpg", "cached page");
  auto held = HoldEnqueueLock(queueRoot());
  ASSERT_TRUE(held);
  const std::string file = "page bytes";
  const std::string body = filePart("a.jpg", file);
  std::vector<std::unique_ptr<Posting>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<Posting>(port, host, body));
    waiting.back()->SendTo(body.size());
  }
  ASSERT_TRUE(qp_testing::Eventually([&] {
    auto staged = StagedSizes(t.agent.UploadDir);
    return staged.size() == waiting.size() && std::ranges::all_of(staged, [&](auto n) { return n == file.size(); });
  })) << "not every upload's body was read";
  ASSERT_TRUE(clock.WaitForTimers(1)) << "no upload waits for the queue";

  Reply image = roundTrip(port, request("GET", "/Scan-p1.jpg?t=tok-own", host));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "cached page");

  auto closing = std::async(std::launch::async, [this] { t.api.Close(); });
  EXPECT_EQ(closing.wait_for(qp_testing::kHangLimit), std::future_status::ready) << "the stop waits for the queue";
  for (auto& p : waiting) {
    Reply r = p->Finish();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, answer(detail::kStoppingText));
  }
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
  held.reset();
  closing.wait();
  EXPECT_TRUE(t.queue->IDs().empty());
}

// The deadline is for other producers, not for the disk: a page whose sync takes longer than the
// deadline is still queued.
TEST_F(UploadLimitsTest, ASlowDiskIsNotABusyQueue) {
  disk.BeforeSync([this](const fs::path& file) {
    if (file.filename() == "payload") clock.Advance(detail::kQueueWait + std::chrono::seconds(1));
  });
  Reply r = post("a.jpg", "page bytes");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t.queue->IDs().size(), 1u);
}

// An upload whose wait ends while it is being handed over (its client gone, its time up) is
// answered then, not left waiting until a committing thread is free: here none ever is.
TEST_F(UploadLimitsTest, AWaitThatEndsAsTheUploadIsHandedOverIsAnsweredAtOnce) {
  detail::Committer committer(clock, /*threads=*/0);
  auto url = base::ParseURL("http://" + host + "/upload?docid=5");
  ASSERT_TRUE(url);
  auto upload = std::make_unique<detail::Upload>(t.agent, clock, "POST", *url, "application/octet-stream",
                                                 Pairing{"pair-own", t.own});
  auto [peer, leave] = base::WithCancel(base::Context::Background());
  leave();
  std::optional<detail::Answer> answered;
  committer.Submit(std::move(upload), false, peer, [&](detail::Answer a) { answered = std::move(a); });
  ASSERT_TRUE(answered) << "the upload waits for a committing thread";
  EXPECT_NE(answered->Status, 200);
}

// Payload syncs overlap: as many uploads as there are committing threads sync at once. Each
// upload's time counts from its own submission, never lengthened by the disk time of those ahead
// of it: one whose time is up before its turn is refused at once with no disk work done for it,
// one whose client leaves before its turn is dropped at once, and those syncing still get queued.
TEST_F(UploadLimitsTest, SyncsOverlapAndEachUploadHasItsOwnTime) {
  std::mutex mu;
  std::condition_variable cv;
  int syncing = 0;
  bool release = false;
  disk.BeforeSync([&](const fs::path& file) {
    if (file.filename() != "payload") return;
    std::unique_lock lock(mu);
    ++syncing;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};

  const std::string body = filePart("a.jpg", "page bytes");
  const std::size_t timers = clock.PendingTimers();
  std::vector<std::unique_ptr<Posting>> ahead;
  for (int i = 0; i < detail::kCommitThreads; ++i) {
    ahead.push_back(std::make_unique<Posting>(port, host, body));
    ahead.back()->SendTo(body.size());
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, qp_testing::kHangLimit, [&] { return syncing == detail::kCommitThreads; }))
        << syncing << " payloads sync at once";
  }
  // One more waits for a thread, and its client gives up meanwhile.
  {
    Posting leaving(port, host, body);
    leaving.SendTo(body.size());
    ASSERT_TRUE(clock.WaitForTimers(timers + detail::kCommitThreads + 1)) << "the upload was not submitted";
  }
  ASSERT_TRUE(qp_testing::Eventually(
      [&] { return StagedSizes(t.agent.UploadDir).size() == static_cast<std::size_t>(detail::kCommitThreads); }))
      << "the page of a client that left stays staged";
  ASSERT_TRUE(qp_testing::Eventually([&] { return clock.PendingTimers() == timers + detail::kCommitThreads; }))
      << "the deadline of the upload given up stays";

  Posting last(port, host, body);
  std::optional<Reply> reply;
  std::jthread reader([&] { reply = last.Finish(); });
  ASSERT_TRUE(clock.WaitForTimers(timers + detail::kCommitThreads + 1)) << "the upload was not submitted";
  clock.Advance(detail::kQueueWait);  // while those ahead still sync
  reader.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, answer(detail::kBusyText));
  EXPECT_EQ(StagedSizes(t.agent.UploadDir).size(), static_cast<std::size_t>(detail::kCommitThreads));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(syncing, detail::kCommitThreads) << "a refused page was synced";
    release = true;
    cv.notify_all();
  }
  for (auto& p : ahead) {
    Reply r = p->Finish();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(t.queue->IDs().size(), static_cast<std::size_t>(detail::kCommitThreads));
}

// A client that closes its connection while its page waits for the queue gets nothing queued:
// the page is dropped at once, and nothing of it is committed once the queue is free.
TEST_F(UploadLimitsTest, AClientThatLeavesGetsNothingQueued) {
  auto held = HoldEnqueueLock(queueRoot());
  ASSERT_TRUE(held);
  const std::string body = filePart("a.jpg", "page bytes");
  {
    Posting leaving(port, host, body);
    leaving.SendTo(body.size());
    ASSERT_TRUE(clock.WaitForTimers(1)) << "the upload does not wait";
    ASSERT_TRUE(qp_testing::Eventually([&] { return StagedSizes(t.agent.UploadDir).size() == 1; }));
  }
  ASSERT_TRUE(qp_testing::Eventually([&] { return StagedSizes(t.agent.UploadDir).empty(); }))
      << "the page of a client that left stays staged";
  held.reset();
  EXPECT_EQ(post("b.jpg", "another page").status, 200);
  ASSERT_EQ(t.queue->IDs().size(), 1u);
  EXPECT_EQ(t.queue->Data()[0].Name, "b.jpg");
}

// Uploads held open cannot stage more than kMaxStaging between them: the one that would pass it is
// refused and keeps nothing; once a staged page is queued there is room again.
TEST_F(UploadLimitsTest, StagingIsBoundedAcrossUploads) {
  // The pages stay queued: sending them is not what this is about.
  t.uploads->Script(fake::UploadStep::kAddress, {.status = 503, .times = -1});
  constexpr std::size_t kPage = 52'000'000;  // near the largest body
  const std::size_t held = detail::kMaxStaging / kPage;
  ASSERT_GE(held, 4u) << "four of the largest pages at once must fit";
  const std::string body = filePart("held.jpg", std::string(kPage, 'p'));
  std::vector<std::unique_ptr<Posting>> open;
  for (std::size_t i = 0; i < held; ++i) {
    open.push_back(std::make_unique<Posting>(port, host, body));
    open.back()->SendTo(body.size() - 200);  // the whole file but its last bytes
  }
  // Some 200 MB through the data port take minutes under the sanitizers on a loaded machine.
  ASSERT_TRUE(qp_testing::Eventually(
      [&] {
        auto staged = StagedSizes(t.agent.UploadDir);
        std::uintmax_t sum = 0;
        for (auto n : staged) sum += n;
        return staged.size() == held && sum + held * 300 >= held * kPage;
      },
      std::chrono::minutes(5)));

  const std::string over(detail::kMaxStaging - held * kPage + (8 << 20), 'o');
  Reply refused = post("over.jpg", over);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, answer(detail::kBusyText));
  EXPECT_EQ(StagedSizes(t.agent.UploadDir).size(), held);

  Reply first = open.front()->Finish();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(post("over.jpg", over).status, 200);
  for (std::size_t i = 1; i < held; ++i) EXPECT_EQ(open[i]->Finish().status, 200);
  EXPECT_EQ(t.queue->IDs().size(), held + 1);
}

// A page that would leave the disk nearly full is refused before it fills it; what fits is queued.
TEST_F(UploadLimitsTest, NearlyFullDiskRefusesThePage) {
  free = sablekit::uploads::kDiskReserve + (1 << 20);
  Reply refused = post("big.jpg", std::string(2 << 20, 'b'));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, answer(detail::kDiskFullText));
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
  EXPECT_TRUE(t.queue->IDs().empty());
  EXPECT_EQ(post("small.jpg", std::string(256 << 10, 's')).status, 200);
}

// Whatever keeps a page from the queue, the browser gets a fixed text, never a local path; the
// log has the detail.
TEST_F(UploadLimitsTest, FailuresNameNoLocalPath) {
  disk.FailNth(base::FileOp::kWrite, 1, /*sticky=*/true);
  Reply r = post("page.jpg", "page bytes");
  disk.ClearFaults();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, answer(detail::kNotQueuedText));
  EXPECT_EQ(r.body.find(t.dir.path().string()), std::string::npos);
  auto logged = records->Errors("upload not queued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(queueRoot().string()), std::string::npos) << logged[0];
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
}

// A client may end its sending side once its page is sent (HTTP/1.1 allows it) and still wait for
// the answer: its page is not queued, as a client gone and one that only stopped sending look alike
// until the answer is written, and it is told why rather than to try again, which it would do for
// ever.
TEST_F(UploadLimitsTest, AHalfClosingClientIsToldWhyItsPageIsNotQueued) {
  const std::string body = filePart("a.jpg", "page bytes");
  Reply r = Posting(port, host, body).FinishAndHalfClose();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, answer(detail::kClientClosedText));
  EXPECT_TRUE(qp_testing::Eventually([&] { return StagedSizes(t.agent.UploadDir).empty(); }));
  EXPECT_TRUE(t.queue->IDs().empty());
  EXPECT_EQ(post("b.jpg", "page bytes").status, 200) << "the queue is free";
}

// Once the agent begins to stop, the pairings and the queue go away behind the port: a request
// that comes then is told the agent is stopping (503), never that its token is unknown.
TEST_F(UploadLimitsTest, RequestsDuringTheStopAreToldSo) {
  qp_testing::WriteFile(t.agent.CacheDir / "Scan-p1.jpg", "cached page");
  t.api.Stopping();
  linksGone = true;
  Reply upload = post("a.jpg", "page bytes");
  EXPECT_EQ(upload.status, 503);
  EXPECT_EQ(upload.body, answer(detail::kStoppingText));
  Reply image = roundTrip(port, request("GET", "/Scan-p1.jpg?t=tok-own", host));
  EXPECT_EQ(image.status, 503);
  EXPECT_EQ(image.body, answer(detail::kStoppingText));
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
  EXPECT_TRUE(t.queue->IDs().empty());
}

// Uploads being read fill only the slots of their own: a page image is answered meanwhile, and a
// further upload is told at once that other uploads fill them.
class UploadSlotsTest : public UploadLimitsTest {
 protected:
  UploadSlotsTest() { t.api.MaxConnections = 4; }
};

TEST_F(UploadSlotsTest, PageImagesHaveRoomBesideUploadsBeingRead) {
  qp_testing::WriteFile(t.agent.CacheDir / "Scan-p1.jpg", "cached page");
  const std::string body = filePart("a.jpg", "page bytes");
  std::vector<std::unique_ptr<Posting>> slow;
  for (std::size_t i = 0; i < t.api.MaxConnections; ++i) {
    slow.push_back(std::make_unique<Posting>(port, host, body));
    slow.back()->SendTo(body.size() - 10);  // its file begun, not ended
  }
  ASSERT_TRUE(qp_testing::Eventually([&] { return StagedSizes(t.agent.UploadDir).size() == slow.size(); }))
      << "not every upload's body is being read";

  for (int i = 0; i < 3; ++i) {  // each on a connection of its own
    Reply image = roundTrip(port, request("GET", "/Scan-p1.jpg?t=tok-own", host));
    EXPECT_EQ(image.status, 200) << image.body;
    EXPECT_EQ(image.body, "cached page");
  }
  Reply refused = post("b.jpg", "page bytes");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, answer(detail::kBusyText));
  EXPECT_EQ(refused.Header("retry-after"), "1");

  for (auto& p : slow) EXPECT_EQ(p->Finish().status, 200);
  EXPECT_EQ(t.queue->IDs().size(), slow.size());
  slow.clear();  // idle, they would hold the connections' slots
  Reply again;   // once the server has seen them go
  EXPECT_TRUE(qp_testing::Eventually([&] {
    again = post("c.jpg", "page bytes");
    return again.status == 200;
  })) << again.body << " (the slots are not free again)";
}

}  // namespace
}  // namespace quillpost::localapi
