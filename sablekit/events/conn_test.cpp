#include "sablekit/events/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sablekit/events/wire_internal.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/eventually.h"
#include "testing/support/log_records.h"

namespace sablekit::events {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;
using base::Json;

const base::Context kBackground = base::Context::Background();

using Capture = qp_testing::LogRecords;

using qp_testing::Eventually;
using qp_testing::kHangLimit;

// The fake clock as the connection sees it, keeping the deadline of every timer still pending, so
// that a test can wait for one particular timer (the next ping, an acknowledgement's limit) to be
// armed before it moves time past it. A count of pending timers cannot tell them apart.
class Deadlines final : public base::Clock {
 public:
  explicit Deadlines(base::FakeClock& clock) : clock_(clock), start_(clock.Monotonic()) {}

  base::WallTime Now() const override { return clock_.Now(); }
  base::MonoTime Monotonic() const override { return clock_.Monotonic(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    const base::Duration due = clock_.Monotonic() + d - start_;
    auto timer = clock_.AfterFunc(d, [this, id, fn = std::move(fn)] {
      forget(id);
      fn();
    });
    // Told only once the clock has the timer: time moved on before that would arm it later.
    {
      std::lock_guard lock(mu_);
      if (!fired_.erase(id)) due_[id] = due;
      armed_.notify_all();
    }
    return std::make_shared<Watched>(*this, id, std::move(timer));
  }

  // Time since the clock's start: what WaitArmed's `at` counts from.
  base::Duration Elapsed() const { return clock_.Monotonic() - start_; }

  // Blocks until a timer falls due `at` after the clock's start.
  bool WaitArmed(base::Duration at) {
    std::unique_lock lock(mu_);
    return armed_.wait_for(lock, kHangLimit, [&] {
      return std::any_of(due_.begin(), due_.end(), [&](const auto& entry) { return entry.second == at; });
    });
  }
  // Blocks until the one timer still pending falls due `at`: the others have fired or stopped.
  bool WaitOnly(base::Duration at) {
    std::unique_lock lock(mu_);
    return armed_.wait_for(lock, kHangLimit, [&] { return due_.size() == 1 && due_.begin()->second == at; });
  }
  bool Armed(base::Duration at) {
    std::lock_guard lock(mu_);
    return std::any_of(due_.begin(), due_.end(), [&](const auto& entry) { return entry.second == at; });
  }

 private:
  class Watched final : public base::Timer {
   public:
    Watched(Deadlines& owner, std::uint64_t id, std::shared_ptr<base::Timer> timer)
        : owner_(owner), id_(id), timer_(std::move(timer)) {}
    bool Stop() override {
      bool stopped = timer_->Stop();
      if (stopped) owner_.forget(id_);
      return stopped;
    }

   private:
    Deadlines& owner_;
    std::uint64_t id_;
    std::shared_ptr<base::Timer> timer_;
  };

  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (!due_.erase(id)) fired_.insert(id);  // fired before AfterFunc noted it
    armed_.notify_all();
  }

  base::FakeClock& clock_;
  const base::MonoTime start_;
  std::mutex mu_;
  std::condition_variable armed_;  // a timer was armed, fired or stopped
  std::map<std::uint64_t, base::Duration> due_;  // guarded by mu_
  std::set<std::uint64_t> fired_;                // guarded by mu_
  std::uint64_t next_id_ = 1;                    // guarded by mu_
};

// What the connection's callbacks saw, with waits on it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int dials = 0;                                              // guarded by mu
  int connects = 0;                                           // guarded by mu
  std::vector<std::string> disconnects;                       // guarded by mu
  std::vector<std::string> failures;                          // guarded by mu
  std::vector<std::pair<std::string, std::string>> messages;  // guarded by mu

  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHangLimit, pred);
  }
  void Note(const std::function<void()>& change) {
    std::lock_guard lock(mu);
    change();
    cv.notify_all();
  }
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = fake::FakeServer::Start().value(); }
  void TearDown() override { Stop(); }

  // Options over the fake server's events socket, on the fake clock, reporting into seen_.
  Options MakeOptions() {
    Options o;
    o.Dial = [this](const base::Context&) -> base::Result<std::string> {
      std::string url;
      {
        std::lock_guard lock(seen_.mu);
        url = address_;
      }
      seen_.Note([&] { ++seen_.dials; });
      if (url.empty()) return server_->SocketOrigin() + "/events";
      return url;
    };
    o.OnMessage = [this](const std::string& t, const std::string& m) {
      seen_.Note([&] { seen_.messages.emplace_back(t, m); });
    };
    o.OnConnect = [this] { seen_.Note([&] { ++seen_.connects; }); };
    o.OnDisconnect = [this](const base::Error& e) { seen_.Note([&] { seen_.disconnects.push_back(e.Message()); }); };
    o.OnConnectFailed = [this](const base::Error& e) { seen_.Note([&] { seen_.failures.push_back(e.Message()); }); };
    o.Log = log::Logger(capture_);
    o.Clock = &deadlines_;
    return o;
  }

  void Start(Options o) {
    conn_ = New(std::move(o));
    auto [ctx, cancel] = base::WithCancel(kBackground);
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx] { conn_->Run(ctx); });
  }
  void Start() { Start(MakeOptions()); }
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    conn_.reset();
  }
  void SetAddress(std::string a) {
    seen_.Note([&] { address_ = std::move(a); });
  }

  bool WaitConnects(int n) {
    return seen_.Wait([&] { return seen_.connects >= n; });
  }
  bool WaitDials(int n) {
    return seen_.Wait([&] { return seen_.dials >= n; });
  }
  int Dials() {
    std::lock_guard lock(seen_.mu);
    return seen_.dials;
  }
  // Waits until `ended` attempts have ended and the connection sleeps `wait` before the next one,
  // with no other timer left (a subscription's own limit ends with its request, a moment after
  // the socket), checks that it does not dial a moment before `wait` has passed, then lets it dial.
  // Time moves only once the sleep is armed: armed after that, it would end that much later.
  void ExpectWait(base::Duration wait, int ended) {
    ASSERT_TRUE(
        seen_.Wait([&] { return static_cast<int>(seen_.failures.size() + seen_.disconnects.size()) >= ended; }));
    int before = Dials();
    const base::Duration due = deadlines_.Elapsed() + wait;
    ASSERT_TRUE(deadlines_.WaitOnly(due)) << "only a back-off sleep of " << wait.count() << " ns should be pending";
    clock_.Advance(wait - 1ms);
    EXPECT_TRUE(deadlines_.Armed(due)) << "woke before " << wait.count() << " ns";
    EXPECT_EQ(Dials(), before);
    clock_.Advance(1ms);
    ASSERT_TRUE(WaitDials(before + 1));
  }

  std::unique_ptr<fake::FakeServer> server_;
  base::FakeClock clock_;
  Deadlines deadlines_{clock_};  // the connection's clock: clock_, watched
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  Seen seen_;
  std::string address_;  // guarded by seen_.mu; "" for the events socket
  std::unique_ptr<Conn> conn_;
  std::function<void()> cancel_;
  std::jthread runner_;
};

TEST_F(ConnTest, TokenTravelsAsSubprotocolNotInTheAddress) {
  struct Case {
    std::string query;
    std::function<std::string()> token;
    std::string target;
    std::string protocols;
  };
  const Case cases[] = {
      {"?token=s3cret&b=2&a=1", nullptr, "/events?a=1&b=2", "vtm, s3cret"},
      {"?token=s3cret", [] { return std::string("ignored"); }, "/events", "vtm, s3cret"},
      {"?x=1", [] { return std::string("from-callback"); }, "/events?x=1", "vtm, from-callback"},
      {"", nullptr, "/events", ""},
      {"", [] { return std::string(); }, "/events", ""},
  };
  std::size_t sockets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SetAddress(server_->SocketOrigin() + "/events" + c.query);
    Options o = MakeOptions();
    o.Token = c.token;
    o.UserAgent = "Quillpost/2 test";
    int connects = seen_.connects;
    Start(std::move(o));
    ASSERT_TRUE(WaitConnects(connects + 1));
    ASSERT_TRUE(server_->WaitForSockets(++sockets));
    const auto& upgrade = server_->Sockets().back()->Upgrade();
    EXPECT_EQ(upgrade.target, c.target);
    EXPECT_EQ(upgrade.Header("Sec-WebSocket-Protocol"), c.protocols);
    EXPECT_EQ(upgrade.Header("User-Agent"), "Quillpost/2 test");
    Stop();
  }
}

TEST_F(ConnTest, ReadyWithoutARequestWhenNoTopics) {
  Start();
  ASSERT_TRUE(WaitConnects(1));
  ASSERT_TRUE(server_->WaitForSockets(1));
  EXPECT_TRUE(server_->Sockets()[0]->Received().empty());
}

TEST_F(ConnTest, SubscribesAndDeliversTopicMessages) {
  Start();
  conn_->Subscribe({"pair/req"});  // before the socket: sent with the first one
  ASSERT_TRUE(server_->Events().WaitForSubscribers("pair/req", 1));
  ASSERT_TRUE(WaitConnects(1));
  server_->Events().Publish("pair/req", Json{{"method", "Scan"}, {"n", 1}});
  ASSERT_TRUE(seen_.Wait([&] { return !seen_.messages.empty(); }));
  EXPECT_EQ(seen_.messages[0].first, "pair/req");
  EXPECT_EQ(seen_.messages[0].second, R"({"method":"Scan","n":1})");

  // Added while connected: only the new topic goes out, at once.
  conn_->Subscribe({"pair/req", "other"});
  ASSERT_TRUE(server_->Events().WaitForSubscribers("other", 1));
  auto frames = server_->Sockets()[0]->Received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Json::parse(frames[1])["sub"], Json::array({"other"}));
}

TEST_F(ConnTest, PublishGivesDeliveryCounts) {
  EXPECT_TRUE(conn_ == nullptr);
  Options o = MakeOptions();
  Start(o);
  // Without a socket it fails at once.
  auto early = New(MakeOptions());
  auto offline = early->Publish(kBackground, "t", Json(1));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(NotConnected()));

  ASSERT_TRUE(WaitConnects(1));
  server_->Events().Listen("replies");
  server_->Events().Listen("replies");
  auto n = conn_->Publish(kBackground, "replies", Json{{"seq", 1}});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto raw = conn_->Publish(kBackground, "replies", RawJSON{R"({"seq": 2, "kind":"page"})"});
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, 2);
  EXPECT_EQ(*conn_->Publish(kBackground, "nobody", Json("x")), 0);
  // The raw text went out byte for byte.
  auto frames = server_->Sockets()[0]->Received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1].find(R"("message":{"seq": 2, "kind":"page"})"), std::string::npos) << frames[1];

  auto bad = conn_->Publish(kBackground, "replies", RawJSON{"{not json"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("not JSON"), std::string::npos);

  server_->Events().Forbid("secret");
  auto refused = conn_->Publish(kBackground, "secret", Json(1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Forbidden()));
  EXPECT_EQ(refused.error().Message(), "events: forbidden");
}

TEST_F(ConnTest, ConcurrentPublishesAreEachAcknowledged) {
  Start();
  ASSERT_TRUE(WaitConnects(1));
  server_->Events().Listen("t");
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        auto n = conn_->Publish(kBackground, "t", Json{{"from", i}, {"k", k}, {"pad", std::string(5000, 'x')}});
        if (n && *n == 1) ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(server_->Events().Published("t").size(), 80u);
}

// A route that answers every request with a scripted acknowledgement.
TEST_F(ConnTest, AcknowledgementOutcomes) {
  struct Case {
    std::string ack;  // "%d" stands for the request id
    bool ok;
    std::string error;
    int delivered;
  };
  const Case cases[] = {
      {R"({"id":%d,"ok":true,"error":"","delivered":3})", true, "", 3},
      {R"({"id":%d,"ok":false,"error":"","delivered":0})", true, "", 0},
      {R"({"id":%d,"ok":false,"error":"forbidden"})", false, "events: forbidden", 0},
      {R"({"id":%d,"ok":false,"error":"topic too long"})", false, "events: topic too long", 0},
      {R"({"id":%d,"topic":"t","message":1,"delivered":5})", true, "", 5},
  };
  std::mutex mu;
  std::string script;  // guarded by mu
  server_->WebSocket("/scripted", fake::SocketRoute{.on_message = [&](fake::Socket& s, const std::string& m) {
                       auto frame = Json::parse(m);
                       std::lock_guard lock(mu);
                       std::string out = script;
                       out.replace(out.find("%d"), 2, std::to_string(frame["id"].get<int>()));
                       s.Send(out);
                     }});
  SetAddress(server_->SocketOrigin() + "/scripted");
  Start();
  ASSERT_TRUE(WaitConnects(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    {
      std::lock_guard lock(mu);
      script = c.ack;
    }
    auto n = conn_->Publish(kBackground, "t", Json(1));
    ASSERT_EQ(n.has_value(), c.ok) << (n ? "" : n.error().Message());
    if (c.ok) {
      EXPECT_EQ(*n, c.delivered);
    } else {
      EXPECT_EQ(n.error().Message(), c.error);
    }
  }
  // The acknowledgement that also named a topic was not a topic message.
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.messages.empty());
}

TEST_F(ConnTest, AckTimeoutAndDroppedSocketEndTheWait) {
  Start();
  ASSERT_TRUE(WaitConnects(1));
  server_->Events().HoldAcks();
  std::optional<base::Result<int>> result;
  auto [ctx, cancel] = base::WithCancel(kBackground);
  std::jthread publisher([&, ctx = ctx] { result = conn_->Publish(ctx, "t", Json(1)); });
  // After the publisher: a failed assertion ends its wait before it is joined.
  struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};
  // The acknowledgement's limit starts once the frame is written, which may be a moment after the
  // server has it: time moves once that limit is armed, due at 10 s (the write's own limit is
  // 10 s and a little more for the frame's bytes).
  ASSERT_TRUE(deadlines_.WaitArmed(10s));
  clock_.Advance(10s);
  publisher.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Is(base::DeadlineExceeded())) << result->error().Message();

  publisher = std::jthread([&, ctx = ctx] { result = conn_->Publish(ctx, "t", Json(2)); });
  ASSERT_TRUE(Eventually([&] { return server_->Events().HeldAcks() == 2; }));
  server_->Events().DropSockets();
  publisher.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Is(NotConnected())) << result->error().Message();
}

TEST_F(ConnTest, BacksOffOnTheClockAndLogsOneWarningPerRow) {
  server_->Events().RefuseSockets(8);
  Start();
  ASSERT_TRUE(WaitDials(1));
  int ended = 0;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(wait.count());
    ExpectWait(wait, ++ended);
  }
  // The eighth refusal, then a connection.
  ExpectWait(30s, ++ended);
  ASSERT_TRUE(WaitConnects(1));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.failures.size(), 8u);
  ASSERT_FALSE(seen_.failures.empty());
  EXPECT_NE(seen_.failures[0].find("HTTP 503"), std::string::npos) << seen_.failures[0];
  EXPECT_EQ(capture_->Errors("events connect failed; retrying").size(), 1u);
  EXPECT_EQ(capture_->Errors("events reconnecting").size(), 8u);
}

TEST_F(ConnTest, LongConnectionResetsTheBackOff) {
  server_->Events().RefuseSockets(3);
  Start();
  ASSERT_TRUE(WaitDials(1));
  int ended = 0;
  for (auto wait : {1s, 2s, 4s}) ExpectWait(wait, ++ended);
  ASSERT_TRUE(WaitConnects(1));
  // The client may see its handshake end a moment before the server has counted the socket,
  // which it must have done to drop it.
  ASSERT_TRUE(server_->WaitForSockets(1));
  // A ping falls due every 30 s; time moves on only once the next one is armed, which the
  // connection does after the ping is written and its write's own limit stopped.
  const base::Duration ready = deadlines_.Elapsed();
  for (auto next : {60s, 90s}) {
    clock_.Advance(30s);
    ASSERT_TRUE(deadlines_.WaitArmed(ready + next));
  }
  clock_.Advance(1s);
  server_->Events().DropSockets();
  ExpectWait(1s, ++ended);
  ASSERT_TRUE(WaitConnects(2));
}

TEST_F(ConnTest, ResubscribesOnEveryNewSocket) {
  Start();
  conn_->Subscribe({"a", "b"});
  ASSERT_TRUE(server_->Events().WaitForSubscribers("b", 1));
  ASSERT_TRUE(WaitConnects(1));
  server_->Events().DropSockets();
  // The server forgets the socket's topics once it has seen the socket end; no new socket can
  // subscribe before the back-off below has passed.
  ASSERT_TRUE(server_->Sockets()[0]->WaitForClose());
  EXPECT_EQ(server_->Events().Subscribers("a"), 0);
  ExpectWait(1s, 1);
  ASSERT_TRUE(server_->Events().WaitForSubscribers("a", 1));
  ASSERT_TRUE(server_->Events().WaitForSubscribers("b", 1));
  ASSERT_TRUE(WaitConnects(2));
  auto frames = server_->Sockets()[1]->Received();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Json::parse(frames[0])["sub"], Json::array({"a", "b"}));
}

TEST_F(ConnTest, Close4401RetriesAtOnceThenBacksOff) {
  // The server no longer takes the token: every socket is closed with 4401 as it opens.
  server_->Events().SetSocketTokens({"renewed"});
  SetAddress(server_->SocketOrigin() + "/events?token=expired");
  Start();
  conn_->Subscribe({"req"});
  ASSERT_TRUE(WaitDials(2));  // the first retry needs no time to pass
  ExpectWait(1s, 2);          // the second 4401 in a row waits
  ASSERT_TRUE(WaitDials(4));  // that attempt's 4401 is again retried at once
  SetAddress(server_->SocketOrigin() + "/events?token=renewed");
  ExpectWait(2s, 4);
  EXPECT_EQ(Dials(), 5);
  ASSERT_TRUE(WaitConnects(1));
  ASSERT_TRUE(server_->Events().WaitForSubscribers("req", 1));

  // A ready socket closed with 4401 is also dialled again at once.
  server_->Events().CloseSockets(4401, "token expired");
  ASSERT_TRUE(WaitConnects(2));
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.disconnects.size(), 1u);
  EXPECT_NE(seen_.disconnects[0].find("4401"), std::string::npos) << seen_.disconnects[0];
}

TEST_F(ConnTest, SilenceEndsTheConnection) {
  Start();
  conn_->Subscribe({"t"});
  ASSERT_TRUE(WaitConnects(1));
  ASSERT_TRUE(server_->Events().WaitForSubscribers("t", 1));
  server_->Events().MutePongs(true);
  auto socket = server_->Sockets()[0];
  // Each step ends on a ping, and the next starts only once that ping is written: a write's own
  // limit runs on the same clock, and passing it would end the socket for another reason.
  std::vector<std::jthread> publishers;
  auto pingWritten = [&](std::size_t held) {
    // A publish waits for the write lock the ping holds; its acknowledgement is kept back so
    // that nothing reaches the connection.
    publishers.emplace_back([&] { (void)conn_->Publish(kBackground, "x", Json(1)); });
    ASSERT_TRUE(Eventually([&] { return server_->Events().HeldAcks() == held; }));
  };
  // Time moves on only once the timer that is to fire next is armed: the connection arms the next
  // ping after writing this one, and armed late, it would fall due that much later.
  clock_.Advance(30s);
  ASSERT_TRUE(socket->WaitForReceived(2));  // sub, ping
  EXPECT_EQ(socket->Received()[1], "ping");
  // Any frame counts as life: a message 30 s in moves the end to 105 s.
  server_->Events().Publish("t", Json(1));
  ASSERT_TRUE(seen_.Wait([&] { return seen_.messages.size() == 1; }));
  server_->Events().HoldAcks();
  ASSERT_TRUE(deadlines_.WaitArmed(60s));
  clock_.Advance(30s);
  ASSERT_TRUE(socket->WaitForReceived(3));
  pingWritten(1);
  ASSERT_TRUE(deadlines_.WaitArmed(90s));
  // The silence check at 75 s finds 45 s of quiet and looks again 30 s later, at 105 s. The clock
  // stays at 75 s until that is armed: moved on meanwhile, it would put the next look later.
  clock_.Advance(15s);
  ASSERT_TRUE(deadlines_.WaitArmed(105s));
  clock_.Advance(15s);
  ASSERT_TRUE(socket->WaitForReceived(5));
  pingWritten(2);
  clock_.Advance(14s);
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_TRUE(seen_.disconnects.empty());
  }
  clock_.Advance(1s);
  ASSERT_TRUE(seen_.Wait([&] { return seen_.disconnects.size() == 1; }));
  EXPECT_EQ(seen_.disconnects[0], "events: no answer from the server");
  ASSERT_TRUE(socket->WaitForClose());
  publishers.clear();
}

// Promptly: the server answers the close frame, so the stop never waits out the 5 s a close may
// wait for that answer, nor any timer of the (fake, never advanced) clock.
TEST_F(ConnTest, EndingTheContextClosesNormallyAndPromptly) {
  Start();
  ASSERT_TRUE(WaitConnects(1));
  // The client may see its handshake end a moment before the server has counted the socket.
  ASSERT_TRUE(server_->WaitForSockets(1));
  auto socket = server_->Sockets()[0];
  auto started = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_TRUE(socket->WaitForClose());
  EXPECT_EQ(socket->CloseCode(), 1000);

  // Also while it waits to dial again: the back-off's sleep is due at 1 s (the dial's own limit at
  // 10 s).
  server_->Events().RefuseSockets(1);
  Start();
  ASSERT_TRUE(deadlines_.WaitArmed(1s));
  started = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A frame that does not decode is skipped: the socket stays up, the next message arrives and
// only the first bad frame is logged.
TEST_F(ConnTest, FramesThatDoNotDecodeAreIgnored) {
  const std::vector<std::string> bad = {
      "{oops",
      "[1,2]",
      std::string(100, '[') + std::string(100, ']'),
      R"({"topic":"pair/req","message":)" + std::string(100, '[') + std::string(100, ']') + "}",
      R"({"id":"7","ok":true})",
      R"({"topic":5,"message":1})",
  };
  server_->WebSocket("/hostile", fake::SocketRoute{.on_open = [&](fake::Socket& s) {
                       for (const auto& frame : bad) s.Send(frame);
                       s.Send(R"({"topic":"pair/req","message":{"n":1}})");
                     }});
  SetAddress(server_->SocketOrigin() + "/hostile");
  Start();
  ASSERT_TRUE(seen_.Wait([&] { return !seen_.messages.empty(); }));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.messages[0], (std::pair<std::string, std::string>{"pair/req", R"({"n":1})"}));
    EXPECT_TRUE(seen_.disconnects.empty());
    EXPECT_EQ(seen_.connects, 1);
  }
  auto logged = capture_->Errors("events message ignored");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("events: bad message from the server")) << logged[0];
  EXPECT_EQ(server_->Sockets().size(), 1u);
  EXPECT_TRUE(server_->Sockets()[0]->Open());
}

TEST_F(ConnTest, AFrameOverTheReadLimitEndsTheConnection) {
  server_->WebSocket("/hostile",
                     fake::SocketRoute{.on_open = [](fake::Socket& s) { s.Send(std::string(2000, ' ') + "{}"); }});
  SetAddress(server_->SocketOrigin() + "/hostile");
  Options o = MakeOptions();
  o.ReadLimit = 1024;
  Start(std::move(o));
  ASSERT_TRUE(seen_.Wait([&] { return !seen_.disconnects.empty(); }));
  EXPECT_TRUE(seen_.disconnects[0].starts_with("events: message from the server over the read limit of 1024 bytes"))
      << seen_.disconnects[0];
  ASSERT_TRUE(server_->WaitForSockets(1));
  auto socket = server_->Sockets().back();
  ASSERT_TRUE(socket->WaitForClose());
  EXPECT_EQ(socket->CloseCode(), 1009);
}

// A server that completes the WebSocket handshake and then never reads another byte.
class DeafServer {
 public:
  DeafServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~DeafServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  std::string Address() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/events"; }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<std::size_t>(n));
    }
    auto at = in.find("Sec-WebSocket-Key: ");
    std::string key = in.substr(at + 19, in.find("\r\n", at) - at - 19);
    std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    (void)::write(fd, reply.data(), reply.size());
    conn_ = fd;  // held open, never read
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(ConnTest, APeerThatNeverReadsTimesTheWriteOut) {
  DeafServer deaf;
  SetAddress(deaf.Address());
  Start();
  ASSERT_TRUE(WaitConnects(1));
  // Far more than the socket buffers hold: the write stalls until its limit.
  const std::string big(24u << 20, 'x');
  std::optional<base::Result<int>> result;
  std::jthread publisher([&] { result = conn_->Publish(kBackground, "t", Json(big)); });
  // Ping, silence, the write's limit: making the 24 MiB frame may take a while under the sanitizers.
  ASSERT_TRUE(clock_.WaitForTimers(3, kHangLimit));
  auto started = std::chrono::steady_clock::now();
  clock_.Advance(10s + 384s + 1s);  // 10 s plus 1 s per 64 KiB
  publisher.join();
  // On the real clock the write would stall for 395 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ASSERT_TRUE(result && !*result);
  EXPECT_NE(result->error().Message().find("timed out"), std::string::npos) << result->error().Message();
  ASSERT_TRUE(seen_.Wait([&] { return !seen_.disconnects.empty(); }));
}

TEST_F(ConnTest, TokensAreMaskedInReportedErrors) {
  Options o = MakeOptions();
  o.Dial = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail("renew: https://x.example/renew?token=s3cret&org=7 refused");
  };
  Start(std::move(o));
  ASSERT_TRUE(seen_.Wait([&] { return !seen_.failures.empty(); }));
  EXPECT_EQ(seen_.failures[0], "renew: https://x.example/renew?token=…&org=7 refused");
  auto warned = capture_->Errors("events connect failed; retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "renew: https://x.example/renew?token=…&org=7 refused");
}

TEST(ConnTLS, VerifiesTheServerCertificate) {
  auto server = fake::FakeServer::Start({.tls = true}).value();
  ASSERT_TRUE(server->SocketOrigin().starts_with("wss://"));
  struct Case {
    std::string ca;
    std::string host;
    bool connects;
  };
  const Case cases[] = {
      {server->CertificatePath(), "127.0.0.1", true},
      {server->CertificatePath(), "localhost", true},
      {"", "127.0.0.1", false},  // the system's store does not know the fake server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + " " + c.host);
    base::FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    int connects = 0;                 // guarded by mu
    std::optional<base::Error> fail;  // guarded by mu
    Options o;
    o.Dial = [&](const base::Context&) -> base::Result<std::string> {
      return "wss://" + c.host + ":" + std::to_string(server->Port()) + "/events";
    };
    o.OnConnect = [&] {
      std::lock_guard lock(mu);
      ++connects;
      cv.notify_all();
    };
    o.OnConnectFailed = [&](const base::Error& e) {
      std::lock_guard lock(mu);
      fail = e;
      cv.notify_all();
    };
    o.CAFile = c.ca;
    o.Clock = &clock;
    auto conn = New(std::move(o));
    auto [ctx, cancel] = base::WithCancel(kBackground);
    std::jthread runner([&, ctx = ctx] { conn->Run(ctx); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kHangLimit, [&] { return connects > 0 || fail; }));
      EXPECT_EQ(connects > 0, c.connects) << (fail ? fail->Message() : "");
      if (!c.connects && fail) {
        EXPECT_NE(fail->Message().find("certificate verify failed"), std::string::npos) << fail->Message();
        EXPECT_FALSE(ClockSkewed(*fail));
      }
    }
    cancel();
  }
}

TEST(ClockSkewed, OnlyExpiredOrNotYetValidCertificates) {
  auto certificateError = [](long verify) {
    auto d = std::make_shared<CertificateError>();
    d->VerifyResult = verify;
    return base::Error("events: dial wss://x/: TLS: certificate verify failed", d);
  };
  EXPECT_TRUE(ClockSkewed(certificateError(X509_V_ERR_CERT_HAS_EXPIRED)));
  EXPECT_TRUE(ClockSkewed(base::Error::Wrap("attempt: ", certificateError(X509_V_ERR_CERT_NOT_YET_VALID))));
  EXPECT_FALSE(ClockSkewed(certificateError(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)));
  EXPECT_FALSE(ClockSkewed(base::Error("certificate has expired")));
}

TEST(SplitToken, TakesTheTokenOutOfTheQuery) {
  struct Case {
    const char* url;
    const char* address;
    const char* token;
  };
  const Case cases[] = {
      {"wss://h/events?token=t1&z=2&a=1", "wss://h/events?a=1&z=2", "t1"},
      {"wss://h/events?token=a%2Bb", "wss://h/events", "a+b"},
      {"wss://h/events?x=a+b&token=t", "wss://h/events?x=a+b", "t"},
      {"wss://h/events?x=1", "wss://h/events?x=1", ""},
      {"wss://h/events", "wss://h/events", ""},
  };
  for (const auto& c : cases) {
    auto [address, token] = SplitToken(c.url);
    EXPECT_EQ(address, c.address) << c.url;
    EXPECT_EQ(token, c.token) << c.url;
  }
}

TEST(DecodeIncoming, KindsOfFrames) {
  auto pong = DecodeIncoming("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Incoming::Kind::Pong);
  auto ack = DecodeIncoming(R"({"id":4,"ok":true,"error":"","delivered":2})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, Incoming::Kind::Ack);
  EXPECT_EQ(ack->id, 4);
  EXPECT_EQ(ack->ack.Delivered, 2);
  auto msg = DecodeIncoming(R"({"topic":"t","message":{"b":1,"a":[true,null]}})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->kind, Incoming::Kind::TopicMessage);
  EXPECT_EQ(msg->message, R"({"a":[true,null],"b":1})");
  auto other = DecodeIncoming(R"({"hello":1})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Incoming::Kind::Other);
  for (const char* bad : {"", "ping", "null", "3", R"({"ok":"yes"})", R"({"delivered":1.5})", R"({"error":7})"}) {
    EXPECT_FALSE(DecodeIncoming(bad)) << bad;
  }
}

}  // namespace
}  // namespace sablekit::events
