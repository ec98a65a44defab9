// Reply streams over a fake socket and over HTTP to the fake server's publish route, on a fake
// clock for the back-off and the retry window.
#include "sablekit/sse/replier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/eventually.h"

namespace sablekit::sse {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;

// A socket the test steers: it answers every publish with `delivered` or with `error`, and keeps
// what it was given.
class FakeSocket final : public Socket {
 public:
  base::Result<int> Publish(const base::Context&, const std::string& topic, std::string_view message) override {
    int now = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_.load(), now);
    std::unique_lock lock(mu_);
    topics_.push_back(topic);
    messages_.emplace_back(message);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    auto delivered = delivered_;
    auto error = error_;
    lock.unlock();
    --in_flight_;
    if (!error.empty()) return base::Fail(error);
    return delivered;
  }

  // While held, a publish is taken and then waits, in flight, until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Answer(int delivered, std::string error = "") {
    std::lock_guard lock(mu_);
    delivered_ = delivered;
    error_ = std::move(error);
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, qp_testing::kHangLimit, [&] { return messages_.size() >= n; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    return topics_;
  }
  // The "seq" of every message so far.
  std::vector<std::int64_t> Seqs() {
    std::vector<std::int64_t> out;
    for (const auto& m : Messages()) out.push_back(base::ParseJson(m).value()["seq"].get<std::int64_t>());
    return out;
  }
  int MaxInFlight() const { return max_in_flight_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;  // guarded by mu_
  std::vector<std::string> topics_;    // guarded by mu_
  int delivered_ = 1;                  // guarded by mu_
  std::string error_;                  // guarded by mu_
  bool held_ = false;                  // guarded by mu_
  std::atomic<int> in_flight_ = 0;
  std::atomic<int> max_in_flight_ = 0;
};

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

using qp_testing::Eventually;

class ReplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    socket_ = std::make_shared<FakeSocket>();
  }
  ReplierOptions options() {
    return {.clock = &clock_, .ring = &ring_, .on_retry = [this](std::int64_t, base::Duration wait) {
              std::lock_guard lock(retry_mu_);
              waits_.push_back(wait);
              retry_cv_.notify_all();
            }};
  }
  // Waits until the delivery task is about to back off for the n-th time; returns that wait.
  // Its call is over by then, so the only timer that comes next is the back-off's own.
  std::optional<base::Duration> retry(std::size_t n) {
    std::unique_lock lock(retry_mu_);
    if (!retry_cv_.wait_for(lock, qp_testing::kHangLimit, [&] { return waits_.size() >= n; })) return std::nullopt;
    return waits_[n - 1];
  }
  protocol::Request request(const std::string& id, const std::string& path = fake::EventService::kPublishPath,
                            const std::string& jwt = "jwt-one") {
    return {.ID = id, .Method = "StartScan", .Pub = protocol::PublishInfo{server_->Origin() + path, jwt, "pair/t", 1}};
  }
  std::vector<std::string> ring(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : ring_.Recent(500)) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The replies the server took on the topic, as "seq via" texts.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const auto& p : server_->Events().Published("pair/t")) {
      out.push_back(std::to_string(p.message["seq"].get<int>()) + " " + p.via);
    }
    return out;
  }

  base::FakeClock clock_;
  debuglog::Ring ring_{clock_};
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<FakeSocket> socket_;
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  std::vector<base::Duration> waits_;  // guarded by retry_mu_
};

TEST_F(ReplierTest, RepliesAreNumberedFromTheFirstNumberAndShapedByKind) {
  auto o = options();
  o.max_inline = 8;
  auto r = NewSocketReplier("rq1", "pair/t", 5, socket_, o);
  ASSERT_TRUE(r);
  r->Ack();
  r->Page("p1.json", "{\"a\":1}");
  r->Page("p2.json", "{\"a\":12345}");  // over the inline limit: a stub
  r->Ping();
  r->Page("", "0123456789");  // naming no file, it is carried whatever its size
  r->Final("{\"Msg\":\"no paper\"}");
  ASSERT_TRUE(socket_->WaitFor(6));
  EXPECT_EQ(socket_->Messages(), (std::vector<std::string>{
                                     R"({"id":"rq1","kind":"ack","seq":5})",
                                     R"({"data":"{\"a\":1}","file":"p1.json","id":"rq1","kind":"page","seq":6})",
                                     R"({"file":"p2.json","id":"rq1","kind":"page","seq":7,"stub":true})",
                                     R"({"id":"rq1","kind":"ping","seq":8})",
                                     R"({"data":"0123456789","id":"rq1","kind":"page","seq":9})",
                                     R"({"file":"rq1.json","id":"rq1","kind":"final","seq":10,"stub":true})",
                                 }));
  EXPECT_EQ(socket_->Topics(), std::vector<std::string>(6, "pair/t"));
}

TEST_F(ReplierTest, NoStreamWithoutACompletePublishTarget) {
  auto base = request("rq");
  struct Case {
    const char* name;
    std::function<void(protocol::Request&)> change;
  } cases[] = {
      {"no publish info", [](protocol::Request& q) { q.Pub.reset(); }},
      {"no URL", [](protocol::Request& q) { q.Pub->URL.clear(); }},
      {"no JWT", [](protocol::Request& q) { q.Pub->JWT.clear(); }},
      {"no topic", [](protocol::Request& q) { q.Pub->Topic.clear(); }},
  };
  for (const auto& c : cases) {
    auto q = base;
    c.change(q);
    EXPECT_EQ(NewReplierAt(q, 0, options()), nullptr) << c.name;
  }
  EXPECT_EQ(NewSocketReplier("rq", "pair/t", 0, nullptr, options()), nullptr);
}

TEST_F(ReplierTest, DeliversStrictlyInOrderOneAtATime) {
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, options());
  std::jthread pinger([&] {
    for (int i = 0; i < 100; ++i) r->Ping();
  });
  pinger.join();
  ASSERT_TRUE(socket_->WaitFor(100));
  EXPECT_EQ(socket_->Seqs(), range(0, 100));
  EXPECT_EQ(socket_->MaxInFlight(), 1);
}

// Replies 5..9 delivered, then resumed from various points: only a resume repeats replies, and
// never those not yet delivered.
TEST_F(ReplierTest, ResumeRepeatsFromTheAskedPointWithinWhatIsHeld) {
  struct Case {
    std::int64_t after;
    std::vector<std::int64_t> again;
  } cases[] = {
      {-1, range(5, 10)}, {2, range(5, 10)},  {4, range(5, 10)}, {6, range(7, 10)}, {9, {}},
      {10, {}},           {-7, range(5, 10)}, {INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    auto socket = std::make_shared<FakeSocket>();
    auto r = NewSocketReplier("rq", "pair/t", 5, socket, options());
    for (int i = 0; i < 5; ++i) r->Ping();
    ASSERT_TRUE(socket->WaitFor(5));
    ASSERT_TRUE(Eventually([&] { return r->Next() == 10; }));
    r->Resume(c.after);
    r->Ping();  // seq 10: once it is in, everything the resume asked for went out before it
    ASSERT_TRUE(socket->WaitFor(6 + c.again.size()));
    auto want = range(5, 10);
    want.insert(want.end(), c.again.begin(), c.again.end());
    want.push_back(10);
    EXPECT_EQ(socket->Seqs(), want) << "after " << c.after;
  }
}

// A resume that asks for the reply on its way gets it again once that delivery ends: it may
// have gone to the target the resume replaced.
TEST_F(ReplierTest, AResumeDuringADeliveryRepeatsWhatItAskedFor) {
  struct Case {
    std::int64_t after;
    std::vector<std::int64_t> seqs;
  } cases[] = {
      {-1, {0, 0, 1}},
      {0, {0, 1}},  // the peer has the reply on its way
  };
  for (const auto& c : cases) {
    auto socket = std::make_shared<FakeSocket>();
    auto r = NewSocketReplier("rq", "pair/t", 0, socket, options());
    socket->Hold();
    r->Ack();
    ASSERT_TRUE(socket->WaitFor(1));  // seq 0 is in flight
    r->Resume(c.after);
    socket->Release();
    r->Ping();  // seq 1: once it is in, the repeat went out before it
    ASSERT_TRUE(socket->WaitFor(c.seqs.size()));
    EXPECT_EQ(socket->Seqs(), c.seqs) << "after " << c.after;
  }
}

TEST_F(ReplierTest, ADroppedSocketHandsOverToPostsWithoutAGap) {
  server_->Events().Listen("pair/t");
  auto r = NewReplierAt(request("rq"), 0, options());
  ASSERT_TRUE(r);
  r->SetSocket(socket_);
  r->Ack();
  r->Ping();
  ASSERT_TRUE(socket_->WaitFor(2));
  ASSERT_TRUE(Eventually([&] { return r->Next() == 2; }));
  socket_->Answer(0, "events: not connected");
  r->Page("p.json", "{}");
  r->Final("[]");
  ASSERT_TRUE(server_->Events().WaitForPublished("pair/t", 2));
  EXPECT_EQ(published(), (std::vector<std::string>{"2 http", "3 http"}));
  EXPECT_EQ(socket_->Seqs(), (std::vector<std::int64_t>{0, 1, 2, 3})) << "each reply tried the socket first";
  EXPECT_TRUE(ring("SSE reply failed").empty()) << "a fallback that worked is no failure";

  auto posts = server_->Requests("POST", fake::EventService::kPublishPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Header("Authorization"), "jwt-one");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body,
            R"({"message":{"data":"{}","file":"p.json","id":"rq","kind":"page","seq":2},"topic":"pair/t"})");

  // A socket that is back takes over again, still in order.
  socket_->Answer(1);
  r->Ping();
  ASSERT_TRUE(socket_->WaitFor(5));
  EXPECT_EQ(socket_->Seqs().back(), 4);
  EXPECT_EQ(server_->Events().Published("pair/t").size(), 2u);
}

TEST_F(ReplierTest, SocketStreamsHaveNoHTTPFallback) {
  socket_->Answer(0, "events: not connected");
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, options());
  r->Ack();
  ASSERT_TRUE(retry(1));
  EXPECT_EQ(r->Next(), 0);
  auto failed = ring("SSE reply failed; retrying");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("id=rq seq=0 reason=events: not connected"), std::string::npos) << failed[0];
  EXPECT_TRUE(server_->Requests().empty());
}

// How the publish route's answer is judged.
TEST_F(ReplierTest, HTTPAnswersDecideDelivery) {
  struct Case {
    int status;
    std::string body;
    std::string failure;  // "" for delivered
  } cases[] = {
      {200, R"({"delivered":3})", ""},
      {200, "not json at all", ""},
      {204, "", ""},
      {200, R"({"other":1})", ""},
      {200, R"({"delivered":"0"})", ""},
      {200, R"({"delivered":0})", "not delivered"},
      {200, R"({"delivered":0.0})", "not delivered"},
      {500, R"({"delivered":3})", "HTTP 500"},
      {302, "", "HTTP 302"},
      {401, "", "HTTP 401"},
  };
  for (const auto& c : cases) {
    server_->Route("POST", "/pub", [&c](const fake::Request&, const fake::Params&) {
      return fake::Response{c.status, {{"Location", "/elsewhere"}}, c.body};
    });
    debuglog::Ring ring(clock_);
    auto o = options();
    o.ring = &ring;
    std::atomic<bool> failed = false;
    o.on_retry = [&](std::int64_t, base::Duration) { failed = true; };
    auto r = NewReplierAt(request("rq-" + std::to_string(c.status), "/pub"), 0, o);
    server_->ClearRequests();
    r->Ack();
    if (c.failure.empty()) {
      EXPECT_TRUE(Eventually([&] { return r->Next() == 1; })) << c.body;
      EXPECT_FALSE(failed);
    } else {
      ASSERT_TRUE(Eventually([&] { return failed.load(); })) << c.body;
      EXPECT_EQ(r->Next(), 0);
      auto lines = ring.Recent(10);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("reason=" + c.failure)) << lines[0];
      EXPECT_TRUE(server_->Requests("GET", "/elsewhere").empty());
    }
    r.reset();  // ends promptly, also while backing off
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
}

// Retries back off 1, 2, 4, 5, 5 ... s; after more than two minutes of failures the stream pauses,
// and a resume with a new publish address delivers everything there.
TEST_F(ReplierTest, PausesAfterTheRetryWindowAndResumesToANewAddress) {
  std::atomic<int> posts = 0;
  server_->Route("POST", "/dead", [&](const fake::Request&, const fake::Params&) {
    ++posts;
    return fake::Response{503, {}, ""};
  });
  server_->Events().Listen("pair/t");
  auto r = NewReplierAt(request("rq", "/dead", "jwt-old"), 0, options());
  r->Ack();
  r->Ping();
  base::Duration waited{0};
  std::vector<base::Duration> waits;
  for (std::size_t n = 1;; ++n) {
    auto wait = retry(n);
    ASSERT_TRUE(wait);
    waits.push_back(*wait);
    if (r->Paused()) break;
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(posts, static_cast<int>(n));
    clock_.Advance(*wait);
    waited += *wait;
    ASSERT_LT(waited, 200s) << "never paused";
  }
  EXPECT_EQ(std::vector<base::Duration>(waits.begin(), waits.begin() + 5),
            (std::vector<base::Duration>{1s, 2s, 4s, 5s, 5s}));
  // Failures at 0, 1, 3, 7, 12 ... 117 s are within the window; the one at 122 s is past it.
  EXPECT_EQ(waited, 122s);
  EXPECT_EQ(ring("SSE reply failed; retrying").size(), 1u) << "one event per run of failures";
  EXPECT_EQ(ring("SSE reply waiting for resume id=rq seq=0").size(), 1u);

  // Paused: time passes, nothing is sent.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  int at_pause = posts;
  clock_.Advance(60s);
  EXPECT_EQ(posts, at_pause);
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  r->Resume(-1, protocol::PublishInfo{server_->Origin() + fake::EventService::kPublishPath, "jwt-new", "pair/t", 2});
  ASSERT_TRUE(server_->Events().WaitForPublished("pair/t", 2));
  EXPECT_EQ(published(), (std::vector<std::string>{"0 http", "1 http"}));
  for (const auto& p : server_->Requests("POST", fake::EventService::kPublishPath)) {
    EXPECT_EQ(p.Header("Authorization"), "jwt-new");
  }
  EXPECT_EQ(ring("SSE reply resume id=rq after=-1 events=2").size(), 1u);
}

TEST_F(ReplierTest, AResumeStartsANewFailureRunButKeepsTheBackoff) {
  socket_->Answer(0);
  auto o = options();
  o.retry_for = 2s;
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, o);
  r->Ack();
  for (std::size_t n = 1; n <= 2; ++n) {
    auto wait = retry(n);
    ASSERT_TRUE(wait);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(*wait);
  }
  ASSERT_EQ(retry(3), 4s);  // failures at 0, 1 and 3 s: past the window
  EXPECT_TRUE(r->Paused());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(4s);

  r->Resume(-1);
  EXPECT_EQ(retry(4), 5s) << "only a success resets the back-off";
  EXPECT_FALSE(r->Paused());
  EXPECT_EQ(ring("SSE reply failed; retrying").size(), 2u) << "a resume ends the run of failures";
  socket_->Answer(1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return r->Next() == 1; }));
}

TEST_F(ReplierTest, AResumeWithIncompletePublishInfoKeepsTheTarget) {
  server_->Events().Listen("pair/t");
  auto r = NewReplierAt(request("rq"), 0, options());
  r->Resume(-1, protocol::PublishInfo{"http://127.0.0.1:1/elsewhere", "", "pair/t", 2});
  r->Ack();
  ASSERT_TRUE(server_->Events().WaitForPublished("pair/t", 1));
}

// A peer resuming a request this process never saw gets one final reply numbered after its
// resume number.
TEST_F(ReplierTest, ALostRequestIsAnsweredAfterTheResumeNumber) {
  server_->Events().Listen("pair/t");
  auto q = request("rq-lost");
  q.Resume = 3;
  auto r = NewReplierAt(q, *q.Resume + 1, options());
  r->Final(R"({"Msg":"lost"})");
  ASSERT_TRUE(server_->Events().WaitForPublished("pair/t", 1));
  auto p = server_->Events().Published("pair/t")[0];
  EXPECT_EQ(p.message, base::ParseJson(R"({"data":"{\"Msg\":\"lost\"}","file":"rq-lost.json","id":"rq-lost",
                                          "kind":"final","seq":4})")
                           .value());
  // A resume number from a peer sizes nothing, and numbering after the largest one cannot overflow.
  std::vector<std::shared_ptr<Replier>> huge;
  for (std::int64_t first : {INT64_MAX - 1, INT64_MAX}) {
    huge.push_back(NewSocketReplier("rq", "pair/t", first, socket_, options()));
    huge.back()->Resume(INT64_MAX);
    huge.back()->Resume(-1);
    huge.back()->Ack();
    huge.back()->Final("{}");
    EXPECT_EQ(huge.back()->Len(), kMaxFirstSeq + 2);
  }
  ASSERT_TRUE(socket_->WaitFor(4));
  auto seqs = socket_->Seqs();
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{kMaxFirstSeq, kMaxFirstSeq, kMaxFirstSeq + 1, kMaxFirstSeq + 1}));
}

TEST_F(ReplierTest, RetiringEndsTheStreamAtOnce) {
  socket_->Answer(0);
  auto o = options();
  o.retry_for = 1s;
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, o);
  r->Ack();
  ASSERT_TRUE(retry(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(retry(2));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(retry(3));
  EXPECT_TRUE(r->Paused());
  r->RetireAfter(120s);
  clock_.Advance(119s);
  EXPECT_FALSE(r->Retired());
  clock_.Advance(1s);
  EXPECT_TRUE(r->Retired());
  auto len = r->Len();
  r->Final("late");
  EXPECT_EQ(r->Len(), len) << "a retired stream takes no replies";
  r->Resume(-1);
  auto start = std::chrono::steady_clock::now();
  r.reset();  // joins the task, which would otherwise wait on a clock that no longer moves
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ReplierTest, APendingRetireTimerDoesNotDelayTheEnd) {
  auto clock = base::NewRealClock();
  auto o = options();
  o.clock = clock.get();
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, o);
  r->Final("{}");
  ASSERT_TRUE(socket_->WaitFor(1));
  r->RetireAfter(120s);
  auto start = std::chrono::steady_clock::now();
  r.reset();
  clock.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well under the timer's 120 s
}

TEST_F(ReplierTest, NoCredentialReachesTheRing) {
  socket_->Answer(0, "publish wss://relay/events?token=sock-secret failed: Authorization: Bearer hdr-secret");
  auto r = NewSocketReplier("rq", "pair/t", 0, socket_, options());
  r->Ack();
  ASSERT_TRUE(retry(1));
  r.reset();

  // An HTTP target whose address and JWT are credentials, failing in the transport.
  auto q = request("rq2");
  q.Pub->URL = "http://127.0.0.1:1/publish?token=url-secret";
  q.Pub->JWT = "jwt-secret-value";
  auto h = NewReplierAt(q, 0, options());
  h->Ack();
  ASSERT_TRUE(retry(2));
  h.reset();

  auto lines = ring_.Recent(500);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    for (const char* secret : {"sock-secret", "hdr-secret", "url-secret", "jwt-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace sablekit::sse
