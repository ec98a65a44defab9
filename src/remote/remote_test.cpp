// The links manager and its links against the fake server's pairing routes and event service:
// pairing, replacement, restore, status, unpairing, renewal and expiry, and the requests a link
// serves with their reply sequences over the socket and over the event stream.
#include "src/remote/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sablekit/base/connect_check.h"
#include "sablekit/sse/replier.h"
#include "src/platform/socket_owner.h"
#include "src/agent/fixtures_test.h"
#include "testing/fakeserver/agent/file_routes.h"
#include "testing/fakeserver/events.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/pages/pages.h"

namespace quillpost::remote {
namespace {

namespace fake = qp_testing::fakeserver;
namespace log = sablekit::log;
using agent::testing::Counter;
using agent::testing::DataPage;
using agent::testing::Records;
using base::Json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBackground = base::Context::Background();

// Pairings kept in memory; a write can be made to fail.
class MemoryStore final : public remote::Store {
 public:
  std::optional<Json> GetJSON(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  base::Result<void> SetJSON(const std::string& key, const Json& value) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (fail_) return base::Fail("disk full");
    values_[key] = value;
    return {};
  }
  void Put(const std::string& key, Json value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> values_;  // guarded by mu_
  int writes_ = 0;                      // guarded by mu_
  bool fail_ = false;                   // guarded by mu_
};

// Status reports, waitable.
class Reports {
 public:
  void Add(const Status& s) {
    std::lock_guard lock(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  std::vector<Status> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool WaitFor(const std::string& state, std::chrono::milliseconds limit = 1min) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& s : all_) {
        if (s.State == state) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> all_;  // guarded by mu_
};

// Waits in real time until cond holds; the ceiling only catches a hang on a loaded machine.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 1min) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A server of another user: a child process that drops to "nobody" and listens on a loopback
// port, noting every connection it is offered and whether anything was sent on it before the
// caller closed it ("r") or not ("e"). Needs root; Port() is 0 otherwise.
class ForeignListener {
 public:
  ForeignListener() {
    if (::geteuid() != 0) return;
    int ctl[2], out[2];
    if (::pipe(ctl) != 0) return;
    if (::pipe(out) != 0) {
      ::close(ctl[0]);
      ::close(ctl[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls here: the test process has threads.
      ::close(ctl[1]);
      ::close(out[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 8) != 0 ||
          ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::_exit(3);
      }
      std::uint16_t port = ntohs(sa.sin_port);
      if (::write(out[1], &port, sizeof port) != sizeof port) ::_exit(4);
      pollfd fds[2] = {{l, POLLIN, 0}, {ctl[0], POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) ::_exit(0);  // the parent closed its end
        if (int c = ::accept(l, nullptr, nullptr); c >= 0) {
          char b = 0;
          pollfd in = {c, POLLIN, 0};
          while (::poll(&in, 1, -1) < 0) {
          }
          (void)!::write(out[1], ::read(c, &b, 1) > 0 ? "r" : "e", 1);
          ::close(c);
        }
      }
    }
    ::close(ctl[0]);
    ::close(out[1]);
    ctl_ = ctl[1];
    out_ = out[0];
    std::uint16_t port = 0;
    if (child_ > 0 && ::read(out_, &port, sizeof port) == sizeof port) port_ = port;
  }
  ~ForeignListener() { Stop(); }
  std::uint16_t Port() const { return port_; }
  // Waits (a minute at most) until n connections were offered and closed; gives their notes.
  std::string Connections(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 1min; notes_.size() < n && out_ >= 0;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd in = {out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) break;
      char b = 0;
      if (::read(out_, &b, 1) != 1) break;
      notes_.push_back(b);
    }
    return notes_;
  }
  // Ends the server; gives the number of connections it was offered.
  int Stop() {
    if (ctl_ >= 0) ::close(std::exchange(ctl_, -1));
    if (child_ > 0) ::waitpid(std::exchange(child_, 0), nullptr, 0);
    char buf[64];
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0;) notes_.append(buf, static_cast<size_t>(n));
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    return static_cast<int>(notes_.size());
  }

 private:
  pid_t child_ = 0;
  int ctl_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string notes_;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    routes_ = fake::InstallPairingRoutes(*server_);
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
    remote_.emplace();
    remote_->AllowedHosts = {"127.0.0.1"};
    remote_->Info = {"linux", "2.1.0", "desk-pc"};
    remote_->Store = &store_;
    remote_->Log = log::Logger(records_);
    remote_->OnChange = [this](const Status& s) { reports_.Add(s); };
  }
  void TearDown() override { remote_.reset(); }

  // Credentials on the fake server: the socket when `socket`, else the event stream only.
  Json grant(const std::string& topic, const std::string& token, bool socket) {
    Json g = {{"agent_token", token},
              {"agent_exp", 1893456000},
              {"topic", topic},
              {"label", "Front desk"},
              {"events_url", server_->Origin() + "/events/stream?topic=" + topic + "/req"},
              {"publish", {{"url", server_->Origin() + "/events/publish"}, {"jwt", "pub-jwt"}, {"topic", topic}}},
              {"org", {{"id", 7}, {"name", "Acme"}}}};
    if (socket) g["ws"] = {{"url", server_->SocketOrigin() + "/events"}, {"token", "ws-" + token}};
    return g;
  }
  // A saved pairing on the fake server's host.
  Json saved(const std::string& id, const std::string& topic, const std::string& token,
             std::string_view kind = kRemoteDesktop) {
    return Json{{"ID", id},
                {"Kind", kind},
                {"Host", host_},
                {"Topic", topic},
                {"AgentToken", token},
                {"DataToken", "d"},
                {"Created", "2024-01-02T10:00:00Z"}};
  }
  pairing::Payload payload(const std::string& code, const std::string& replace = "") {
    return pairing::Payload{code, host_, replace};
  }
  // Pairs a code granting `topic`, and waits until the link is connected.
  void pair(const std::string& code, const std::string& topic, std::string_view kind, bool socket) {
    server_->Events().Listen(topic);  // the paired peer
    routes_->AddCode(code, grant(topic, "agent-" + code, socket));
    routes_->AddAgentToken("agent-" + code, grant(topic, "agent-" + code, socket));
    auto ok = remote_->PairKind(kBackground, payload(code), kind);
    ASSERT_TRUE(ok) << ok.error().Message();
    ASSERT_TRUE(server_->Events().WaitForSubscribers(topic + "/req", 1));
  }
  std::vector<Json> published(const std::string& topic) {
    std::vector<Json> out;
    for (auto& p : server_->Events().Published(topic)) out.push_back(p.message);
    return out;
  }
  // The replies to request `id` on topic, as "kind:seq".
  std::vector<std::string> replies(const std::string& topic, const std::string& id) {
    std::vector<std::string> out;
    for (auto& m : published(topic)) {
      if (m.value("id", "") == id)
        out.push_back(m.value("kind", "") + ":" + std::to_string(m.value("seq", std::int64_t{-1})));
    }
    return out;
  }
  std::optional<Json> finalOf(const std::string& topic, const std::string& id) {
    for (auto& m : published(topic)) {
      if (m.value("id", "") == id && m.value("kind", "") == "final")
        return base::ParseJson(m.value("data", "")).value();
    }
    return std::nullopt;
  }
  bool waitFinal(const std::string& topic, const std::string& id) {
    return eventually([&] { return finalOf(topic, id).has_value(); });
  }
  // Moves the fake clock on by d in one-minute steps while an event stream on topic stays up: a
  // Hello answered before each step shows the stream read a line, which restarts its idle limit.
  void keepAlive(const std::string& topic, base::Duration d) {
    for (base::Duration moved{}; moved < d; moved += std::chrono::minutes(1)) {
      std::string id = "alive-" + std::to_string(alive_++);
      server_->Events().Publish(topic + "/req", {{"id", id}, {"method", "Hello"}});
      ASSERT_TRUE(waitFinal(topic, id));
      clock_.Advance(std::chrono::minutes(1));
    }
  }
  std::size_t renewals() {
    std::size_t n = 0;
    for (auto& c : routes_->Calls()) n += c.method == "RenewAgentCredentials";
    return n;
  }

  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::PairingRoutes> routes_;
  std::string host_;
  base::FakeClock clock_;  // for the tests that set it; outlives the links
  MemoryStore store_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  Reports reports_;
  int alive_ = 0;
  std::optional<Remote> remote_;
};

std::vector<std::string> savedIDs(MemoryStore& store) {
  std::vector<std::string> ids;
  if (auto v = store.GetJSON("Pairings")) {
    for (auto& r : *v) ids.push_back(r.value("ID", ""));
  }
  return ids;
}

// A pairing server on a loopback port of another user is not trusted: not for pairing, not as an
// address our server hands out, not for renewing a saved pairing. It is offered no connection.
TEST_F(RemoteTest, AnotherUsersLoopbackServerIsNotTrusted) {
  ForeignListener foreign;
  if (foreign.Port() == 0) GTEST_SKIP() << "needs root to run a server as another user";
  remote_->Clock = &clock_;  // one renewal attempt: the back-off never ends
  const std::string host = "127.0.0.1:" + std::to_string(foreign.Port());
  const std::string refused =
      "The pairing server at " + host + " belongs to another user of this computer, so Quillpost does not trust it.";

  auto paired = remote_->PairKind(kBackground, pairing::Payload{"ABCD-EFGH", host, ""}, kBrowser);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().Message(), refused);
  EXPECT_NE(paired.error().As<agent::UserError>(), nullptr);

  Json handsOut = grant("vtt/x", "agent-x", true);
  handsOut["ws"]["url"] = "ws://" + host + "/events";
  routes_->AddCode("WXYZ-2345", handsOut);
  auto claimed = remote_->PairKind(kBackground, payload("WXYZ-2345"), kRemoteDesktop);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().Message(), refused);
  EXPECT_TRUE(remote_->Statuses().empty());

  Json rec = saved("00000000000000sv", "vtt/sv", "agent-sv");
  rec["Host"] = host;
  store_.Put("Pairings", Json::array({rec}));
  remote_->Restore();
  ASSERT_TRUE(eventually([&] { return records_->Count("pairing renew failed") >= 1; }));
  remote_.reset();
  EXPECT_EQ(records_->Count("refused another user's server on this computer"), 3);
  EXPECT_EQ(foreign.Stop(), 0);
}

// A reply target on this computer is sent to only while its server is this user's: another
// user's server on the port a peer names gets a connection, never a request.
TEST_F(RemoteTest, RepliesNeverReachAnotherUsersServer) {
  ForeignListener foreign;
  if (foreign.Port() == 0) GTEST_SKIP() << "needs root to run a server as another user";
  base::SetConnectCheck([](const base::ConnectedEnds& ends) { return platform::CheckLoopbackServer(ends); });
  struct Uninstall {
    ~Uninstall() { base::SetConnectCheck({}); }
  } uninstall;
  pair("FFFF-FFFF", "vtt/f", kRemoteDesktop, false);
  const std::string target = "http://127.0.0.1:" + std::to_string(foreign.Port()) + "/events/publish";
  server_->Events().Publish("vtt/f/req",
                            {{"id", "h"}, {"method", "Hello"}, {"pub", {{"url", target}, {"jwt", "j"}, {"topic", "vtt/f"}}}});
  EXPECT_EQ(foreign.Connections(1), "e");
  remote_.reset();
  foreign.Stop();
  EXPECT_THAT(foreign.Connections(0), Not(HasSubstr("r")));
}

// A loopback pairing server is refused only for what is known about it: nothing listening is a
// connection failure like any other; another user's server, and one whose owner cannot be told,
// are refused, each saying which.
TEST_F(RemoteTest, LoopbackServersAreJudgedByWhatIsKnown) {
  ForeignListener foreign;
  std::uint16_t closed = 0;
  {
    auto gone = fake::FakeServer::Start().value();
    closed = gone->Port();
  }
  const std::string nobodyHost = "127.0.0.1:" + std::to_string(closed);
  const std::string foreignHost = "127.0.0.1:" + std::to_string(foreign.Port());
  // Seen from a user namespace without a uid map, our own fake server's owner is unknown.
  const platform::Identity unmapped{.self = ::geteuid(), .overflow = ::geteuid()};
  struct Case {
    std::string name;
    std::string host;
    bool unknownOwners;
    std::string error;
    std::string warning;  // "" for none
  };
  std::vector<Case> cases = {
      {"nothing listening", nobodyHost, false, "Could not pair: ", ""},
      {"owner unknown", host_, true,
       "Quillpost cannot tell which user of this computer runs the pairing server at " + host_ +
           ", so it does not trust it.",
       "refused a server on this computer whose owner is unknown"},
  };
  if (foreign.Port() != 0) {
    cases.push_back({"another user's", foreignHost, false,
                     "The pairing server at " + foreignHost +
                         " belongs to another user of this computer, so Quillpost does not trust it.",
                     "refused another user's server on this computer"});
  }
  routes_->AddCode("ABCD-EFGH", grant("vtt/k", "agent-k", false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->LoopbackOwner = [&](std::string_view h, std::uint16_t p) {
      return c.unknownOwners ? platform::LoopbackServerOwner(h, p, {}, unmapped) : platform::LoopbackServerOwner(h, p);
    };
    const std::size_t warned = c.warning.empty() ? 0 : records_->With(c.warning).size();
    auto r = remote_->PairKind(kBackground, pairing::Payload{"ABCD-EFGH", c.host, ""}, kBrowser);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    EXPECT_NE(r.error().As<agent::UserError>(), nullptr);
    if (!c.warning.empty()) {
      EXPECT_EQ(records_->With(c.warning).size(), warned + 1);
    }
  }
  remote_->LoopbackOwner = nullptr;
  EXPECT_EQ(records_->Count("refused another user's server on this computer"), foreign.Port() != 0 ? 1 : 0);
  EXPECT_TRUE(remote_->Statuses().empty());
  EXPECT_EQ(foreign.Stop(), 0);
}

// Nothing listening at a loopback pairing server's port is a connection failure and is treated as
// one: a pairing link's claim fails once with the connection's error (a code is claimed once; the
// user pairs again), while a saved pairing keeps renewing with the back-off until its server is
// there again.
TEST_F(RemoteTest, NothingListeningIsAConnectionFailure) {
  remote_->Clock = &clock_;
  std::uint16_t port = 0;
  {
    auto gone = fake::FakeServer::Start().value();
    port = gone->Port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto paired = remote_->PairLink(kBackground, "vantorium-quillpost://pair?code=ABCD-EFGH&host=" + host);
  ASSERT_FALSE(paired);
  EXPECT_TRUE(paired.error().Message().starts_with("Could not pair: ")) << paired.error().Message();
  EXPECT_EQ(remote_->Status().State, kError);
  EXPECT_EQ(remote_->Status().Error, paired.error().Message());
  EXPECT_TRUE(remote_->Statuses().empty());

  Json rec = saved("00000000000000nl", "vtt/nl", "agent-nl");
  rec["Host"] = host;
  store_.Put("Pairings", Json::array({rec}));
  remote_->Restore();
  ASSERT_TRUE(eventually([&] { return records_->Count("pairing renew failed") == 1 && clock_.PendingTimers() == 1; }));
  fake::FakeServer::Options options;
  options.port = port;
  auto back = fake::FakeServer::Start(options);
  if (!back) GTEST_SKIP() << "the port was taken meanwhile: " << back.error().Message();
  auto backRoutes = fake::InstallPairingRoutes(**back);
  Json g = grant("vtt/nl", "agent-nl", false);
  g["events_url"] = (*back)->Origin() + "/events/stream?topic=vtt/nl/req";
  backRoutes->AddAgentToken("agent-nl", g);
  clock_.Advance(1s);
  EXPECT_TRUE((*back)->Events().WaitForSubscribers("vtt/nl/req", 1));
  EXPECT_TRUE(eventually([&] { return records_->Count("pairing renewals resumed") == 1; }));
}

TEST_F(RemoteTest, PairsFromTypedTextAsTheRightKind) {
  struct Case {
    std::string text;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"http://" + host_ + "/quillpost/pair#ABCD-EFGH", "remote"},
      {"vantorium-quillpost://pair?code=HJKM-NPQR&host=" + host_, "browser"},
      {"2345 6789", "remote"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string code = pairing::NormalizeCode(c.text).value_or(c.kind == "browser" ? "HJKM-NPQR" : "ABCD-EFGH");
    routes_->AddCode(code, grant("vtt/t" + std::to_string(n++), "tok-" + code, false));
    auto ok = remote_->PairText(kBackground, c.text, host_);
    ASSERT_TRUE(ok) << c.text << ": " << ok.error().Message();
  }
  auto all = remote_->Statuses();
  ASSERT_EQ(all.size(), 2u);  // the third remote desktop replaced the first on the same host
  std::multiset<std::string> kinds;
  for (auto& s : all) kinds.insert(s.Kind);
  EXPECT_EQ(kinds, (std::multiset<std::string>{"browser", "remote"}));
  EXPECT_EQ(remote_->Status().Label, "Front desk");
  EXPECT_EQ(savedIDs(store_).size(), 2u);
}

TEST_F(RemoteTest, RefusesWithUserErrors) {
  routes_->AddCode("WXYZ-2345",
                   {{"agent_token", "a"}, {"topic", "vtt/x"}, {"events_url", "https://evil.example.org/stream"}});
  struct Case {
    std::function<base::Result<void>()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return remote_->PairText(kBackground, "hello there", host_); },
       "Enter the 8-character code shown on the remote desktop, like "},
      {[&] { return remote_->PairLink(kBackground, "https://x.example/"); }, "This is not a Quillpost pairing link."},
      // A link whose code is outside the alphabet, or too short, says that its code is wrong.
      {[&] { return remote_->PairLink(kBackground, "vantorium-quillpost://pair?code=ABC0-EFGH&host=" + host_); },
       "The code in this pairing link is not valid. Click Connect scanner in Vantorium again."},
      {[&] { return remote_->PairLink(kBackground, "vantorium-quillpost://pair?code=WXYZ&host=" + host_); },
       "The code in this pairing link is not valid. Click Connect scanner in Vantorium again."},
      {[&] { return remote_->PairText(kBackground, "vantorium-quillpost://pair?code=ABCI-EFGH&host=" + host_, ""); },
       "The code in this pairing link is not valid. Click Connect scanner in Vantorium again."},
      {[&] { return remote_->PairText(kBackground, "http://" + host_ + "/quillpost/pair#ABC1-EFGH", ""); },
       "The code in this pairing link is not valid. Open the scanner on the remote desktop to get a new one."},
      {[&] {
         return remote_->PairKind(kBackground, pairing::Payload{"ABCD-EFGH", "evil.example.org", ""}, kBrowser);
       },
       "Pairing link points at evil.example.org, which is not an allowed server."},
      {[&] { return remote_->PairKind(kBackground, payload("ABCD-EFGH"), kBrowser); },
       "This pairing link was already used or has expired. Click Connect scanner in Vantorium again."},
      {[&] { return remote_->PairKind(kBackground, payload("ABCD-EFGH"), kRemoteDesktop); },
       "This pairing code was already used or has expired. Open the scanner on the remote desktop to get a new one."},
      {[&] { return remote_->PairKind(kBackground, payload("WXYZ-2345"), kRemoteDesktop); },
       "the server returned an events URL that is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    EXPECT_NE(r.error().As<agent::UserError>(), nullptr) << c.text;
  }
  EXPECT_TRUE(remote_->Statuses().empty());
  // The last failure is what the tray shows.
  auto s = remote_->Status();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "the server returned an events URL that is not allowed");
  // Two claims answered 404 were logged; the disallowed credentials were not.
  EXPECT_EQ(records_->With("pairing failed").size(), 2u);
}

TEST_F(RemoteTest, ClipboardCodeIsTriedOnce) {
  remote_->Offer(payload("ABCD-EFGH"));
  remote_->Offer(payload("ABCD-EFGH"));
  EXPECT_EQ(routes_->Calls().size(), 1u);
}

TEST_F(RemoteTest, ReplacementRules) {
  // Browser on this host, remote desktop on this host, and a remote desktop found by replace id.
  pair("AAAA-AAAA", "vtt/b1", kBrowser, false);
  pair("BBBB-BBBB", "vtt/r1", kRemoteDesktop, false);
  auto before = remote_->Statuses();
  ASSERT_EQ(before.size(), 2u);

  // A new remote desktop on the same host replaces the old one; the browser stays.
  pair("CCCC-CCCC", "vtt/r2", kRemoteDesktop, false);
  auto after = remote_->Statuses();
  ASSERT_EQ(after.size(), 2u);
  std::set<std::string> labels;
  for (auto& s : after) labels.insert(s.Kind);
  EXPECT_EQ(labels, (std::set<std::string>{"browser", "remote"}));

  // A browser whose replace id names the first browser's topic replaces it.
  routes_->AddCode("DDDD-DDDD", grant("vtt/b2", "agent-D", false));
  ASSERT_TRUE(remote_->PairKind(kBackground, payload("DDDD-DDDD", "b1"), kBrowser));
  auto last = remote_->Statuses();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(savedIDs(store_).size(), 2u);
  // The replaced links' subscriptions end with them.
  EXPECT_TRUE(eventually([&] { return server_->Events().Subscribers("vtt/b1/req") == 0; }));
  EXPECT_TRUE(eventually([&] { return server_->Events().Subscribers("vtt/r1/req") == 0; }));
}

TEST_F(RemoteTest, RestoreStartsValidRecordsAndRenewsFirst) {
  routes_->AddAgentToken("agent-ok", grant("vtt/ok", "agent-ok", false));
  auto rec = [](std::string id, std::string host, std::string token, std::string created) {
    return Json{{"ID", id},      {"Kind", "remote"},  {"Host", host},      {"Topic", "vtt/" + id},
                {"Label", "L"},  {"OrgID", 7},        {"OrgName", "Acme"}, {"AgentToken", token},
                {"AgentExp", 1}, {"DataToken", "dt"}, {"Created", created}};
  };
  store_.Put("Pairings", Json::array({rec("00000000000000ok", host_, "agent-ok", "2024-01-02T10:00:00.5+01:00"),
                                      rec("", host_, "agent-x", "2024-01-02T10:00:00Z"),
                                      rec("00000000000notok", host_, "", "2024-01-02T10:00:00Z"),
                                      rec("0000000000000bad", "evil.example.org", "t", "2024-01-02T10:00:00Z")}));
  remote_->Restore();
  ASSERT_EQ(remote_->Statuses().size(), 1u);
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/ok/req", 1));
  ASSERT_EQ(routes_->Calls().size(), 1u);
  EXPECT_EQ(routes_->Calls()[0].method, "RenewAgentCredentials");
  EXPECT_EQ(routes_->Calls()[0].body["agent_token"], "agent-ok");
  // The renewal returned a token, so the pairings were saved: without the skipped records.
  ASSERT_TRUE(eventually([&] { return store_.Writes() > 0; }));
  EXPECT_THAT(savedIDs(store_), ElementsAre("00000000000000ok"));
  auto saved = store_.GetJSON("Pairings").value()[0];
  EXPECT_EQ(ParseTime(saved["Created"].get<std::string>()), ParseTime("2024-01-02T09:00:00.5Z"));
}

// Saved pairings meet the bounds a server's answer meets: one whose topic, token or other
// identifying text is too long is dropped with a warning (it would go out with every publish),
// and a long label or organisation name is cut.
TEST_F(RemoteTest, RestoredPairingsKeepTheCredentialBounds) {
  remote_->Clock = &clock_;  // no renewal gets past its first attempt's back-off
  struct Case {
    std::string id;
    std::string field;  // the member made too long; "" for none
    std::size_t length;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"00000000000000t1", "Topic", 500 * 1024, false},
      {"00000000000000t2", "Topic", pairing::kMaxCredentialText + 1, false},
      {"00000000000000t3", "Topic", pairing::kMaxCredentialText, true},
      {"00000000000000a1", "AgentToken", pairing::kMaxCredentialToken + 1, false},
      {"00000000000000h1", "Host", pairing::kMaxCredentialText + 1, false},
      {"00000000000000d1", "DataToken", pairing::kMaxCredentialText + 1, false},
      {"00000000000000k1", "Kind", pairing::kMaxCredentialText + 1, false},
      {std::string(pairing::kMaxCredentialText + 1, 'i'), "", 0, false},
      {"00000000000000l1", "Label", 4096, true},
      {"00000000000000o1", "OrgName", 4096, true},
  };
  Json list = Json::array();
  for (const auto& c : cases) {
    Json rec = saved(c.id, "vtt/" + c.id.substr(0, 20), "agent-" + c.id.substr(0, 20));
    rec["OrgName"] = "Acme";
    // A host that is still allowed: the bound alone refuses it.
    const std::string domain = ".vantorium.example";
    if (c.field == "Host") {
      rec["Host"] = std::string(c.length - domain.size(), 'h') + domain;
    } else if (!c.field.empty()) {
      rec[c.field] = std::string(c.length, 'x');
    }
    list.push_back(rec);
  }
  store_.Put("Pairings", list);
  remote_->Restore();

  std::map<std::string, Status> restored;
  for (auto& s : remote_->Statuses()) restored[s.ID] = s;
  std::size_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + std::to_string(c.length));
    EXPECT_EQ(restored.contains(c.id), c.restored);
    dropped += !c.restored;
  }
  EXPECT_EQ(records_->With("saved pairing dropped").size(), dropped);
  for (auto& r : records_->With("saved pairing dropped")) {
    for (auto& a : r.attrs) {
      if (a.value.kind() == log::Value::Kind::String) {
        EXPECT_LE(a.value.String().size(), 64u) << a.key;
      }
    }
  }
  ASSERT_TRUE(restored.contains("00000000000000l1"));
  EXPECT_LE(restored["00000000000000l1"].Label.size(), pairing::kMaxServerText + 3);
  EXPECT_TRUE(restored["00000000000000l1"].Label.ends_with("\u2026"));
  EXPECT_LE(restored["00000000000000o1"].OrgName.size(), pairing::kMaxServerText + 3);
}

// A dropped pairing leaves the saved list at once, so that the next start neither warns about it
// again nor keeps it; every other record stays as it was, also one that is not restored now.
TEST_F(RemoteTest, ADroppedSavedPairingLeavesTheListOnce) {
  Json overlong = saved("0000000000000big", std::string(pairing::kMaxCredentialText + 1, 't'), "agent-big");
  Json elsewhere = saved("00000000000other", "vtt/other", "agent-other");
  elsewhere["Host"] = "elsewhere.example.org";  // not allowed in this run: kept, not started
  store_.Put("Pairings", Json::array({overlong, elsewhere}));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    remote_.emplace();
    remote_->AllowedHosts = {"127.0.0.1"};
    remote_->Store = &store_;
    remote_->Log = log::Logger(records_);
    remote_->Restore();
    EXPECT_TRUE(remote_->Statuses().empty());
    EXPECT_EQ(store_.GetJSON("Pairings"), Json::array({elsewhere}));
    EXPECT_EQ(records_->With("saved pairing dropped").size(), 1u);
  }
  EXPECT_EQ(store_.Writes(), 1);
}

TEST_F(RemoteTest, RenewalAnswered401ExpiresThePairing) {
  store_.Put("Pairings", Json::array({Json{{"ID", "00000000000000aa"},
                                           {"Kind", "browser"},
                                           {"Host", host_},
                                           {"Topic", "vtt/aa"},
                                           {"AgentToken", "revoked"},
                                           {"Created", "2024-01-02T10:00:00Z"}}}));
  // What the tray and the settings page read when told of a change.
  std::mutex mu;
  std::vector<std::size_t> listed;  // guarded by mu
  remote_->OnChange = [&](const Status& s) {
    reports_.Add(s);
    std::lock_guard lock(mu);
    listed.push_back(remote_->Statuses().size());
  };
  remote_->Restore();
  ASSERT_TRUE(reports_.WaitFor("error"));
  ASSERT_TRUE(eventually([&] { return remote_->Statuses().empty(); }));
  // The removal itself is reported: the last report finds no pairing left.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !listed.empty() && listed.back() == 0;
  }));
  Status err;
  for (auto& s : reports_.All()) {
    if (s.State == "error") err = s;
  }
  EXPECT_EQ(err.Error, "Pairing expired. Click Connect scanner in Vantorium to pair again.");
  ASSERT_TRUE(eventually([&] { return store_.Writes() > 0; }));
  EXPECT_TRUE(savedIDs(store_).empty());
  // Dialling stopped: one renewal, no retry.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(routes_->Calls().size(), 1u);
  remote_.reset();  // before the hook's state goes
}

// A pairing expiring while the manager shuts down must not save the emptied map over every
// pairing.
TEST_F(RemoteTest, NothingIsSavedDuringShutdown) {
  routes_->AddAgentToken("agent-ok", grant("vtt/ok", "agent-ok", false));
  store_.Put("Pairings", Json::array({saved("00000000000000ok", "vtt/ok", "agent-ok", kBrowser),
                                      saved("000000000revoked", "vtt/gone", "revoked", kBrowser)}));
  // The revoked pairing's expiry is held where its link reports the error, before it saves.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  remote_->OnChange = [&](const Status& s) {
    if (s.State != kError) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  server_->Events().Listen("vtt/ok");
  remote_->Restore();
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/ok/req", 1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }

  std::jthread shutdown([this] { remote_.reset(); });
  // The working link's stream ends once shutdown has taken the links; then the expiry goes on.
  ASSERT_TRUE(eventually([&] { return server_->Events().Subscribers("vtt/ok/req") == 0; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  shutdown.join();
  EXPECT_THAT(savedIDs(store_), ElementsAre("00000000000000ok", "000000000revoked"));
}

TEST_F(RemoteTest, UnpairRemovesRemoteDesktopsAndReports) {
  pair("AAAA-AAAA", "vtt/b1", kBrowser, false);
  pair("BBBB-BBBB", "vtt/r1", kRemoteDesktop, false);
  int writes = store_.Writes();
  remote_->Unpair();
  auto left = remote_->Statuses();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, "browser");
  EXPECT_EQ(remote_->Status().State, "unpaired");
  EXPECT_EQ(reports_.All().back().State, "unpaired");
  EXPECT_EQ(records_->With("unpaired from the remote desktop").size(), 1u);
  EXPECT_GT(store_.Writes(), writes);

  // Nothing matches: no save, no report.
  writes = store_.Writes();
  auto reports = reports_.All().size();
  remote_->Unpair();
  remote_->UnpairID("nope");
  EXPECT_EQ(store_.Writes(), writes);
  EXPECT_EQ(reports_.All().size(), reports);

  remote_->UnpairID(left[0].ID);
  EXPECT_TRUE(remote_->Statuses().empty());
  EXPECT_EQ(records_->With("unpaired a browser").size(), 1u);
}

TEST_F(RemoteTest, DataTokensAndSaveFailures) {
  store_.Fail(true);
  pair("AAAA-AAAA", "vtt/b1", kBrowser, false);
  EXPECT_FALSE(records_->With("could not save pairings").empty());
  auto id = remote_->Statuses().at(0).ID;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_FALSE(remote_->LookupDataToken(""));
  EXPECT_FALSE(remote_->LookupDataToken("not-a-token"));
  // The hello carries the data token only when the data port is up; read it from there.
  remote_->DataPort = [] { return 4242; };
  server_->Events().Publish("vtt/b1/req", {{"id", "h1"}, {"method", "Hello"}});
  ASSERT_TRUE(waitFinal("vtt/b1", "h1"));
  auto hello = *finalOf("vtt/b1", "h1");
  EXPECT_EQ(hello["data"]["port"], 4242);
  std::string token = hello["data"]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(remote_->LookupDataToken(token), id);
}

// Requests, with an agent scanning from a scripted back end.
class LinkRequestTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    agent_.Config = config_.store.get();
    agent_.Backend = &backend_;
    agent_.Processors = 2;
    agent_.Log = log::Logger(records_);
    agent_.LoadRules = [](const base::Context&, const sablekit::session::Session&) -> base::Result<agent::RulesPtr> {
      return nullptr;
    };
    agent_.Analyze = [this](std::string_view data,
                            const sablekit::pipeline::Options&) -> base::Result<sablekit::pipeline::Result> {
      sablekit::pipeline::Result r;
      r.StdDev = 12;
      r.JPEG = jpeg_;
      r.Width = 100;
      r.Height = 140;
      r.BlankTime = 1ms;
      (void)data;
      return r;
    };
    backend_.devices = {scan::Device{.Id = "dev", .Name = "Scanner"}};
    for (int i = 0; i < 3; ++i) backend_.pages.push_back(DataPage(i));
    remote_->Agent = &agent_;
  }
  void TearDown() override {
    remote_.reset();  // links end before the agent
  }
  void request(const std::string& topic, Json req) { server_->Events().Publish(topic + "/req", req); }

  agent::testing::TempStore config_;
  agent::testing::ScriptedBackend backend_;
  std::string jpeg_ = qp_testing::pages::ToJPEG(qp_testing::pages::GrayCanvas(200, 280, 230));
  agent::Agent agent_;
};

TEST_F(RemoteTest, PeerPublishTargetsMustBeAllowed) {
  pair("EEEE-EEEE", "vtt/e", kRemoteDesktop, false);  // replies go by HTTP publish
  server_->Events().Listen("vtt/other");
  const Json evil = {
      {"url", "https://evil.example.org/events/publish?sig=secret"}, {"jwt", "j"}, {"topic", "vtt/other"}};
  const Json good = {{"url", server_->Origin() + "/events/publish"}, {"jwt", "j"}, {"topic", "vtt/other"}};
  struct Case {
    std::string name;
    Json req;
    std::string topic;    // where the replies must arrive
    std::size_t replies;  // replies of that id there once this case is done
    std::size_t refusals;
  };
  const std::vector<Case> cases = {
      {"new request, disallowed target", {{"id", "a"}, {"method", "Hello"}, {"pub", evil}}, "vtt/e", 2, 1},
      {"resume, disallowed target", {{"id", "a"}, {"method", "Hello"}, {"resume", 0}, {"pub", evil}}, "vtt/e", 3, 2},
      {"unknown id resumed, disallowed target",
       {{"id", "lost"}, {"method", "Hello"}, {"resume", 2}, {"pub", evil}},
       "vtt/e",
       1,
       3},
      {"allowed target", {{"id", "b"}, {"method", "Hello"}, {"pub", good}}, "vtt/other", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Events().Publish("vtt/e/req", c.req);
    ASSERT_TRUE(eventually([&] { return replies(c.topic, c.req["id"]).size() == c.replies; }));
    EXPECT_EQ(records_->With("refused a request's publish address").size(), c.refusals);
  }
  // The refused address is logged without its query, which may carry a signature.
  for (auto& r : records_->With("refused a request's publish address")) {
    EXPECT_EQ(qp_testing::AttrText(r, "url"), "https://evil.example.org/events/publish");
  }
}

TEST_F(RemoteTest, RenewalThatMovesTheTopicResubscribes) {
  server_->Events().Listen("vtt/t1");
  server_->Events().Listen("vtt/t2");
  routes_->AddCode("MMMM-MMMM", grant("vtt/t1", "agent-M", true));
  routes_->AddAgentToken("agent-M", grant("vtt/t2", "agent-M", true));
  ASSERT_TRUE(remote_->PairKind(kBackground, payload("MMMM-MMMM"), kBrowser));
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/t1/req", 1));
  // The next socket is dialled after a renewal, which moves the pairing to vtt/t2.
  server_->Events().DropSockets();
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/t2/req", 1));
  server_->Events().Publish("vtt/t2/req", {{"id", "h"}, {"method", "Hello"}});
  ASSERT_TRUE(waitFinal("vtt/t2", "h"));
  // Requests on the old topic are no longer served.
  server_->Events().Publish("vtt/t1/req", {{"id", "old"}, {"method", "Hello"}});
  server_->Events().Publish("vtt/t2/req", {{"id", "h2"}, {"method", "Hello"}});
  ASSERT_TRUE(waitFinal("vtt/t2", "h2"));
  EXPECT_FALSE(finalOf("vtt/t1", "old"));
  EXPECT_FALSE(finalOf("vtt/t2", "old"));
}

// A restored pairing renews before every attempt, and a failed attempt waits on the clock,
// twice as long each time up to 30 s.
TEST_F(RemoteTest, EveryAttemptRenewsAfterABackOff) {
  remote_->Clock = &clock_;
  server_->Events().Listen("vtt/bo");
  routes_->AddAgentToken("agent-bo", grant("vtt/bo", "agent-bo", false));
  const std::vector<base::Duration> waits = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < waits.size(); ++i) routes_->AnswerNext({503, R"({"message":"busy"})"});
  store_.Put("Pairings", Json::array({saved("00000000000000bo", "vtt/bo", "agent-bo")}));
  remote_->Restore();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // The attempt failed; nothing else of the link waits on the clock, so the timer is its back-off.
    ASSERT_TRUE(eventually([&] { return renewals() == i + 1 && clock_.PendingTimers() == 1; }));
    clock_.Advance(waits[i] - 1ms);
    EXPECT_EQ(renewals(), i + 1);
    clock_.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return renewals() == i + 2; }));
  }
  // That renewal succeeded: the stream opens without another.
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/bo/req", 1));
  EXPECT_EQ(renewals(), waits.size() + 1);
  EXPECT_EQ(routes_->Calls().size(), waits.size() + 1);
  // The outage was told once, and its end.
  EXPECT_EQ(records_->Count("pairing renew failed"), 1);
  EXPECT_EQ(records_->Count("pairing renewals resumed"), 1);
}

// While a server fails every renewal, its pairings say so once between them, however many they
// are and however often they retry, and once more when renewals get through again. Each server's
// outage is its own.
TEST_F(RemoteTest, ARenewalOutageIsLoggedOncePerServer) {
  remote_->Clock = &clock_;
  auto other = fake::FakeServer::Start().value();
  auto otherRoutes = fake::InstallPairingRoutes(*other);
  const std::string otherHost = "127.0.0.1:" + std::to_string(other->Port());
  struct Server {
    fake::PairingRoutes& routes;
    std::string host;
    int pairings;
  };
  const Server servers[] = {{*routes_, host_, 3}, {*otherRoutes, otherHost, 2}};
  const int failing = 3;  // attempts of every link that fail
  Json list = Json::array();
  std::vector<std::string> topics;
  for (const auto& s : servers) {
    for (int i = 0; i < s.pairings; ++i) {
      const std::string n = std::to_string(topics.size());
      const std::string topic = "vtt/o" + n, token = "agent-o" + n;
      server_->Events().Listen(topic);
      s.routes.AddAgentToken(token, grant(topic, token, false));
      Json rec = saved("00000000000000o" + n, topic, token);
      rec["Host"] = s.host;
      list.push_back(rec);
      topics.push_back(topic);
    }
    for (int i = 0; i < s.pairings * failing; ++i) s.routes.AnswerNext({503, R"({"message":"down"})"});
  }
  auto calls = [](const fake::PairingRoutes& r) { return r.Calls().size(); };
  store_.Put("Pairings", list);
  remote_->Restore();
  for (int round = 0; round < failing; ++round) {
    SCOPED_TRACE(round);
    // Every link's attempt of this round failed and it waits out its back-off.
    ASSERT_TRUE(eventually([&] {
      return calls(*routes_) == std::size_t(3 * (round + 1)) && calls(*otherRoutes) == std::size_t(2 * (round + 1)) &&
             clock_.PendingTimers() == topics.size();
    }));
    clock_.Advance(std::chrono::seconds(1 << round));
  }
  for (const auto& topic : topics) ASSERT_TRUE(server_->Events().WaitForSubscribers(topic + "/req", 1)) << topic;

  auto hosts = [&](const std::string& message) {
    std::multiset<std::string> out;
    for (auto& r : records_->With(message)) {
      for (auto& a : r.attrs) {
        if (a.key == "host") out.insert(a.value.String());
      }
    }
    return out;
  };
  EXPECT_EQ(hosts("pairing renew failed"), (std::multiset<std::string>{host_, otherHost}));
  EXPECT_EQ(records_->Count("pairing renew failed"), 2);
  ASSERT_TRUE(eventually([&] { return records_->Count("pairing renewals resumed") == 2; }));
  EXPECT_EQ(hosts("pairing renewals resumed"), (std::multiset<std::string>{host_, otherHost}));
}

// The refresher renews every 30 minutes while the stream is up; a failed refresh is recorded and
// changes nothing, and a refresh that moves the topic restarts the stream on the new one at once.
TEST_F(RemoteTest, TheRefresherRenewsEveryThirtyMinutes) {
  remote_->Clock = &clock_;
  server_->Events().Listen("vtt/f1");
  server_->Events().Listen("vtt/f2");
  routes_->AddCode("FFFF-FFFF", grant("vtt/f1", "agent-F", false));
  routes_->AddAgentToken("agent-F", grant("vtt/f2", "agent-F", false));
  ASSERT_TRUE(remote_->PairKind(kBackground, payload("FFFF-FFFF"), kBrowser));
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/f1/req", 1));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the refresher's wait and the stream's idle limit

  routes_->AnswerNext({500, R"({"message":"down"})"});
  keepAlive("vtt/f1", kRefreshEvery - 1min);
  EXPECT_EQ(renewals(), 0u);
  keepAlive("vtt/f1", 1min);
  ASSERT_TRUE(eventually([&] { return records_->Count("pairing token refresh failed") == 1; }));
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(remote_->Statuses().at(0).State, kConnected);

  keepAlive("vtt/f1", kRefreshEvery);
  ASSERT_TRUE(server_->Events().WaitForSubscribers("vtt/f2/req", 1));
  EXPECT_EQ(renewals(), 2u);  // the restart used the fresh credentials
  server_->Events().Publish("vtt/f2/req", {{"id", "h"}, {"method", "Hello"}});
  ASSERT_TRUE(waitFinal("vtt/f2", "h"));
  EXPECT_TRUE(eventually([&] { return server_->Events().Subscribers("vtt/f1/req") == 0; }));
  EXPECT_EQ(records_->Count("pairing stream ended"), 0);
  EXPECT_EQ(records_->Count("pairing token refresh failed"), 1);
}

// A failed attempt as recent as the remote desktop's own status is what the tray shows, until
// the link reports again.
TEST_F(RemoteTest, AFailureAsRecentAsTheLinkIsShown) {
  remote_->Clock = &clock_;
  pair("RRRR-RRRR", "vtt/r", kRemoteDesktop, true);
  ASSERT_TRUE(eventually([&] { return remote_->Status().State == kConnected; }));
  // The fake clock stands still: the failure and the link's status carry the same time.
  ASSERT_FALSE(remote_->PairKind(kBackground, payload("ZZZZ-ZZZZ"), kRemoteDesktop));
  auto shown = remote_->Status();
  EXPECT_EQ(shown.State, kError);
  EXPECT_THAT(shown.Error, HasSubstr("already used or has expired"));
  clock_.Advance(1s);
  // The link may report before the server has counted its socket; a drop before that drops nothing.
  ASSERT_TRUE(eventually([&] { return !server_->Events().EventSockets().empty(); }));
  server_->Events().DropSockets();
  ASSERT_TRUE(eventually([&] { return remote_->Status().State == kConnecting; }));
  EXPECT_EQ(remote_->Status().ID, remote_->Statuses().at(0).ID);
}

TEST_F(RemoteTest, BroadcastReachesBrowsersOnly) {
  pair("AAAA-AAAA", "vtt/b", kBrowser, true);
  pair("BBBB-BBBB", "vtt/r", kRemoteDesktop, true);
  remote_->Broadcast(Json{{"console", "imported 3 rows"}});
  ASSERT_TRUE(eventually([&] { return !replies("vtt/b", "ev-1").empty(); }));
  for (auto& m : published("vtt/b")) {
    if (m.value("id", "") == "ev-1") {
      EXPECT_EQ(m["kind"], "event");
      EXPECT_EQ(base::ParseJson(m["data"].get<std::string>()).value(), (Json{{"console", "imported 3 rows"}}));
    }
  }
  for (auto& m : published("vtt/r")) EXPECT_NE(m.value("kind", ""), "event") << m.dump();
}

TEST_F(LinkRequestTest, ScanRepliesInOrderOverEitherTransport) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "event stream");
    std::string topic = socket ? "vtt/s" : "vtt/e";
    pair(socket ? "SSSS-SSSS" : "EEEE-EEEE", topic, kRemoteDesktop, socket);
    // The hello went out first, carrying the pairing code.
    ASSERT_TRUE(eventually([&] { return !replies(topic, "hello").empty(); }));
    auto hello = published(topic).front();
    EXPECT_EQ(hello["kind"], "hello");
    auto helloData = base::ParseJson(hello["data"].get<std::string>()).value();
    EXPECT_EQ(helloData["code"], socket ? "SSSS-SSSS" : "EEEE-EEEE");
    EXPECT_EQ(helloData.contains("ws"), socket);
    EXPECT_FALSE(helloData.contains("data"));

    request(topic, {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev", ""}}});
    ASSERT_TRUE(waitFinal(topic, "s1"));
    EXPECT_THAT(replies(topic, "s1"), ElementsAre("ack:0", "page:1", "page:2", "page:3", "final:4"));
    // A remote desktop gets the image inline.
    for (auto& m : published(topic)) {
      if (m.value("id", "") == "s1" && m["kind"] == "page") {
        auto page = base::ParseJson(m["data"].get<std::string>()).value();
        EXPECT_FALSE(page.value("Content", "").empty());
        EXPECT_FALSE(page.contains("Url"));
      }
    }
    auto final = *finalOf(topic, "s1");
    ASSERT_TRUE(final.is_array());
    EXPECT_EQ(final.size(), 3u);
  }
}

TEST_F(LinkRequestTest, BrowserPagesGoByDataPortLink) {
  remote_->DataPort = [] { return 5151; };
  pair("BBBB-BBBB", "vtt/b", kBrowser, false);
  request("vtt/b", {{"id", "s1"}, {"method", "Scan"}, {"args", {"", "dev", "Code128", false}}});
  ASSERT_TRUE(waitFinal("vtt/b", "s1"));
  int pages = 0;
  for (auto& m : published("vtt/b")) {
    if (m.value("id", "") != "s1" || m["kind"] != "page") continue;
    ++pages;
    auto page = base::ParseJson(m["data"].get<std::string>()).value();
    EXPECT_THAT(page.value("Url", ""), ::testing::StartsWith("http://localhost:5151/Scan-"));
    EXPECT_FALSE(page.contains("Content"));
    EXPECT_THAT(m.value("file", ""), ::testing::EndsWith(".json"));
  }
  EXPECT_EQ(pages, 3);
}

// A page the agent uploaded itself goes as the agent gave it: its stored file, no data-port link
// and no image, also to a browser.
TEST_F(LinkRequestTest, DirectlyUploadedPagesCarryTheirFileOnly) {
  auto files = fake::InstallFileRoutes(*server_);
  server_->Update([](fake::Model& m) {
    m.token = "tok";
    m.org_id = "org";
  });
  remote_->DataPort = [] { return 5151; };
  pair("BBBB-BBBB", "vtt/b", kBrowser, false);
  Json opts = {
      {"DirectUpload", true}, {"BaseUrl", server_->Origin() + "/app/page"}, {"Token", "tok"}, {"OrgId", "org"}};
  request("vtt/b", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev", opts.dump()}}});
  ASSERT_TRUE(waitFinal("vtt/b", "s1"));
  int pages = 0;
  for (auto& m : published("vtt/b")) {
    if (m.value("id", "") != "s1" || m["kind"] != "page") continue;
    ++pages;
    auto page = base::ParseJson(m["data"].get<std::string>()).value();
    EXPECT_NE(page.value("FileID", 0), 0);
    EXPECT_THAT(page.value("Url", ""), HasSubstr("/files/"));
    EXPECT_FALSE(page.contains("Content"));
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(files->Registrations().size(), 3u);
}

// Once a finished request's stream has retired, the same id is a new request.
TEST_F(LinkRequestTest, AnIDSentAgainAfterItsStreamRetiredRunsAnew) {
  remote_->Clock = &clock_;
  pair("EEEE-EEEE", "vtt/e", kRemoteDesktop, false);
  request("vtt/e", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev"}}});
  ASSERT_TRUE(waitFinal("vtt/e", "s1"));
  keepAlive("vtt/e", kRetireAfter);
  request("vtt/e", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev"}}});
  ASSERT_TRUE(eventually([&] { return replies("vtt/e", "s1").size() == 10; }));
  EXPECT_THAT(replies("vtt/e", "s1"), ElementsAre("ack:0", "page:1", "page:2", "page:3", "final:4", "ack:0", "page:1",
                                                  "page:2", "page:3", "final:4"));
  EXPECT_EQ(backend_.started.Get(), 2);
}

TEST_F(LinkRequestTest, RepeatedAndResumedIDs) {
  pair("SSSS-SSSS", "vtt/s", kRemoteDesktop, true);
  request("vtt/s", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev"}}});
  ASSERT_TRUE(waitFinal("vtt/s", "s1"));
  auto before = replies("vtt/s", "s1").size();
  // The same id again resumes the stream from its start: no second scan.
  request("vtt/s", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev"}}});
  ASSERT_TRUE(eventually([&] { return replies("vtt/s", "s1").size() >= 2 * before; }));
  EXPECT_EQ(backend_.started.Get(), 1);

  // An id this process never saw, resumed after 3: the lost-request final numbered 4, every time.
  for (int i = 1; i <= 2; ++i) {
    request("vtt/s", {{"id", "old"}, {"method", "StartScan"}, {"args", {"", "dev"}}, {"resume", 3}});
    ASSERT_TRUE(eventually([&] { return replies("vtt/s", "old").size() == static_cast<std::size_t>(i); }));
  }
  EXPECT_THAT(replies("vtt/s", "old"), ElementsAre("final:4", "final:4"));
  EXPECT_EQ((*finalOf("vtt/s", "old"))["Msg"], std::string(kLostRequestText));
  // A resume number at the very top is answered all the same, without arithmetic overflowing.
  request("vtt/s", {{"id", "top"}, {"method", "Hello"}, {"resume", INT64_MAX}});
  ASSERT_TRUE(waitFinal("vtt/s", "top"));
  EXPECT_THAT(replies("vtt/s", "top"), ElementsAre("final:" + std::to_string(sablekit::sse::kMaxFirstSeq)));
  EXPECT_EQ((*finalOf("vtt/s", "top"))["Msg"], std::string(kLostRequestText));
  EXPECT_EQ(backend_.started.Get(), 1);
}

TEST_F(LinkRequestTest, ErrorsEndInOneFinal) {
  pair("SSSS-SSSS", "vtt/s", kRemoteDesktop, true);
  struct Case {
    Json req;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {{{"id", "a"}, {"method", "Frobnicate"}}, "unknown method Frobnicate"},
      {{{"id", "b"}, {"method", "StartScan"}, {"args", {""}}}, "missing argument 1"},
      {{{"id", "c"}, {"method", "StartScan"}, {"args", {"", "dev", "{not json"}}}, "invalid scan options"},
      {{{"id", "d"}, {"method", "Scan"}, {"args", {""}}}, "missing argument 1"},
      {{{"id", "e"}, {"method", "StopScan"}, {"args", {5}}}, "StopScan argument 0"},
      {{{"id", "f"}, {"method", "OpenWeb"}, {"args", {"7"}}}, "OpenWeb requires an organization and token"},
      {{{"id", "g"}, {"method", "OpenWeb"}, {"args", {"7", "t", "http://example.org"}}},
       "OpenWeb session URL must be an HTTPS origin (or loopback HTTP)"},
      {{{"id", "h"}, {"method", "OpenWeb"}, {"args", {"7", "t"}}}, "OpenWeb is not available"},
  };
  for (const auto& c : cases) request("vtt/s", c.req);
  for (const auto& c : cases) {
    std::string id = c.req["id"];
    ASSERT_TRUE(waitFinal("vtt/s", id)) << id;
    EXPECT_THAT((*finalOf("vtt/s", id))["Msg"].get<std::string>(), HasSubstr(c.msg)) << id;
    EXPECT_THAT(replies("vtt/s", id), ElementsAre("ack:0", "final:1")) << id;
  }
}

TEST_F(LinkRequestTest, ScannersStopAndDispatchHook) {
  std::vector<Call> calls;
  std::mutex mu;
  remote_->Dispatch = [&](const base::Context&, const Call& call) -> base::Result<Json> {
    std::lock_guard lock(mu);
    calls.push_back(call);
    return Json{{"ok", true}};
  };
  pair("SSSS-SSSS", "vtt/s", kBrowser, true);
  request("vtt/s", {{"id", "g"}, {"method", "GetScanners"}});
  request("vtt/s", {{"id", "x"}, {"method", "StopScan"}, {"args", {"dev"}}});
  request("vtt/s", {{"id", "v"}, {"method", "GetVersion"}, {"args", {1, "two"}}});
  request("other/req", {{"id", "o"}, {"method", "GetVersion"}});
  for (auto id : {"g", "x", "v"}) ASSERT_TRUE(waitFinal("vtt/s", id)) << id;
  EXPECT_EQ((*finalOf("vtt/s", "g"))[0]["Id"], "dev");
  EXPECT_EQ(*finalOf("vtt/s", "x"), "OK");
  EXPECT_EQ(*finalOf("vtt/s", "v"), (Json{{"ok", true}}));
  EXPECT_TRUE(backend_.stops.WaitFor(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Method, "GetVersion");
  EXPECT_EQ(calls[0].Args, R"([1,"two"])");
  EXPECT_EQ(calls[0].Pairing.Kind, "browser");
}

TEST_F(LinkRequestTest, PingsOnTheClockUntilStopped) {
  remote_->Clock = &clock_;
  backend_.holdUntilStopped = true;
  pair("SSSS-SSSS", "vtt/s", kRemoteDesktop, true);
  request("vtt/s", {{"id", "s1"}, {"method", "StartScan"}, {"args", {"", "dev"}}});
  ASSERT_TRUE(backend_.returned.WaitFor(3));
  ASSERT_TRUE(eventually([&] { return replies("vtt/s", "s1").size() == 4; }));
  // The ping task may not be asleep yet: move the clock until its first ping goes out.
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(kPingEvery);
    std::this_thread::sleep_for(20ms);
    return replies("vtt/s", "s1").size() >= 5;
  }));
  request("vtt/s", {{"id", "x"}, {"method", "StopScan"}, {"args", {"dev"}}});
  ASSERT_TRUE(waitFinal("vtt/s", "s1"));
  // Fake time can run out an acknowledgement wait while a frame is in flight, so a reply may also
  // go out by HTTP: a peer keeps one copy of each number.
  std::vector<std::string> got;
  for (auto& r : replies("vtt/s", "s1")) {
    if (std::find(got.begin(), got.end(), r) == got.end()) got.push_back(r);
  }
  ASSERT_GE(got.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 5),
              ElementsAre("ack:0", "page:1", "page:2", "page:3", "ping:4"));
  for (std::size_t i = 5; i + 1 < got.size(); ++i) EXPECT_THAT(got[i], ::testing::StartsWith("ping:"));
  EXPECT_EQ(got.back(), "final:" + std::to_string(got.size() - 1));
}

TEST(OpenWebURL, BuildsFromBaseOrSessionOrigin) {
  auto a = [](std::initializer_list<std::string> xs) {
    std::vector<std::string> out;
    for (auto& x : xs) out.push_back(Json(x).dump());
    return out;
  };
  EXPECT_EQ(OpenWebURL(a({"7", "t k"}), "https://app.example//").value(), "https://app.example/api/domain?org=7&t=t+k");
  EXPECT_EQ(OpenWebURL(a({"7", "tok", "https://web.example:8443/"}), "https://app.example").value(),
            "https://web.example:8443/?t=tok");
  EXPECT_EQ(OpenWebURL(a({"7", "tok", "http://[::1]:80"}), "").value(), "http://[::1]:80/?t=tok");
  for (auto bad : {"http://web.example", "https://u@web.example", "https://web.example/x", "https://w.example/?q",
                   "https://w.example/#f", "ftp://w.example"}) {
    EXPECT_FALSE(OpenWebURL(a({"7", "tok", bad}), "")) << bad;
  }
}

TEST(Times, RoundTrip) {
  base::WallTime t(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  auto text = FormatTime(t);
  EXPECT_EQ(ParseTime(text), t) << text;
  for (auto bad : {"", "2024-01-02", "2024-01-02T10:00:00", "2024-13-02T10:00:00Z", "2024-01-02T10:00:00.Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillpost::remote
