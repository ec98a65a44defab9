/*
 * Tests for the agent's sign-in path, run against a fake HTTP server. SetSession checks a token by
 * requesting /api/me. On success it sets the user, saves the session under "Session" in a
 * temporary config store, reports it through OnSession and, when an upload folder is set, opens an
 * upload queue. The SignIn fixture builds an agent whose callbacks write into vectors shared with
 * the test thread under one mutex. Other tests cover restoring a stored session, retries on a fake
 * clock, sign-out, and sign-ins that race or are overtaken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/agent/fixtures_test.h"
#include "testing/fakeserver/fake_server.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
namespace fake = qp_testing::fakeserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Members are initialised in declaration order, so server, store, records, mu and both vectors
// exist before agent's initialiser calls make(), which captures this and uses store and records.
struct SignIn {
  std::unique_ptr<fake::FakeServer> server = fake::FakeServer::Start().value();
  TempStore store;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::mutex mu;
  std::vector<User> reported;                      // guarded by mu
  std::vector<std::shared_ptr<FakeQueue>> queues;  // guarded by mu
  std::unique_ptr<Agent> agent = make();

  SignIn() {
    // The fake accepts only token "tok" for org "org". Its /api/me answer supplies the name and
    // email the tests expect, and id 7, which reaches OpenQueue as the user id.
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
      m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
    });
  }

  // Builds an agent on the fixture's store and records, so a second call acts like a restart that
  // sees the same saved session and log.
  std::unique_ptr<Agent> make() {
    auto a = std::make_unique<Agent>();
    a->Version = "1.2.3";
    a->Config = store.store.get();
    a->Log = log::Logger(records);
    a->LoadRules = [](const base::Context&, const session::Session&) -> base::Result<RulesPtr> { return nullptr; };
    // Sign-ins in some tests finish on other threads, so reports are appended under mu.
    a->OnSession = [this](const User& u) {
      std::lock_guard lock(mu);
      reported.push_back(u);
    };
    // Returns a FakeQueue and keeps a handle to it, so tests can count opened workers and watch
    // them run and end.
    a->OpenQueue = [this](const std::filesystem::path&, const session::Session&,
                          std::int64_t user) -> base::Result<std::shared_ptr<Queue>> {
      auto q = std::make_shared<FakeQueue>();
      q->user = user;
      std::lock_guard lock(mu);
      queues.push_back(q);
      return std::shared_ptr<Queue>(q);
    };
    return a;
  }

  // Defaults: remember the session, org "org" and browser agent "Browser/1".
  bool set(const std::string& token, bool remember = true, const std::string& org = "org") {
    return agent->SetSession(base::Context::Background(), server->Origin(), token, org, "Browser/1", remember);
  }
  User lastReported() {
    std::lock_guard lock(mu);
    // User{"none"} marks "never reported", which differs from the empty User{} reported on
    // sign-out.
    return reported.empty() ? User{"none"} : reported.back();
  }
  StoredSession stored() {
    StoredSession s;
    store.store->GetJSON("Session", s);
    return s;
  }
};

TEST(AgentSignIn, SignInRemembersAndReports) {
  SignIn t;
  ASSERT_TRUE(t.set("tok"));
  User want{"Ada", "ada@example.com", "org", t.server->Origin()};
  EXPECT_EQ(t.agent->User(), want);
  EXPECT_EQ(t.lastReported(), want);
  auto s = t.agent->Session();
  ASSERT_TRUE(s.has_value());
  // The live session carries the agent's own "Quillpost/" + Version agent string, while the stored
  // record keeps the browser's "Browser/1".
  EXPECT_EQ(s->UserAgent, "Quillpost/1.2.3 (linux)");
  auto me = t.server->Requests("GET", "/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].Header("User-Agent"), "Quillpost/1.2.3 (linux)");
  auto stored = t.stored();
  EXPECT_EQ(stored.BaseUrl, t.server->Origin());
  EXPECT_EQ(stored.Token, "tok");
  EXPECT_EQ(stored.OrgId, "org");
  EXPECT_EQ(stored.UserAgent, "Browser/1");
  // UploadDir is unset here, so no queue is opened.
  EXPECT_EQ(t.agent->Queue(), nullptr);  // no upload folder
}

TEST(AgentSignIn, BaseURLIsReducedToItsOrigin) {
  SignIn t;
  // The uppercase scheme and host, the path and the query are all dropped: only the lowercase
  // scheme, host and port remain.
  std::string upper = "HTTP://LOCALHOST:" + std::to_string(t.server->Port()) + "/some/page?x=1";
  ASSERT_TRUE(t.agent->SetSession(base::Context::Background(), upper, "tok", "org", "", true));
  std::string origin = "http://localhost:" + std::to_string(t.server->Port());
  EXPECT_EQ(t.agent->User().BaseURL, origin);
  EXPECT_EQ(t.stored().BaseUrl, origin);

  // No base URL at all: the default server.
  SignIn u;
  // An empty base URL falls back to DefaultOrigin, and the trailing "/" is not kept in the stored
  // value.
  u.agent->DefaultOrigin = u.server->Origin() + "/";
  ASSERT_TRUE(u.agent->SetSession(base::Context::Background(), "", "tok", "org", "", true));
  EXPECT_EQ(u.stored().BaseUrl, u.server->Origin());
}

TEST(AgentSignIn, RejectedSignInKeepsThePreviousUser) {
  SignIn t;
  ASSERT_TRUE(t.set("tok"));
  const User before = t.agent->User();
  struct Case {
    std::string name;
    std::string base;
    std::string token, org;
    std::string error;
  };
  // Each case must fail, leave the user, the stored token and the last report unchanged, and log
  // "session rejected" with an error naming the cause. Plain http to localhost is accepted
  // elsewhere, but here it is refused for another host.
  const std::vector<Case> cases = {
      {"401 from me", t.server->Origin(), "wrong", "org", "HTTP 401"},
      {"no token", t.server->Origin(), "", "org", "token"},
      {"not https", "http://example.com", "tok", "org", "HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(t.agent->SetSession(base::Context::Background(), c.base, c.token, c.org, "", true));
    EXPECT_EQ(t.agent->User(), before);
    EXPECT_EQ(t.stored().Token, "tok");
    auto warned = t.records->With("session rejected");
    ASSERT_FALSE(warned.empty());
    EXPECT_THAT(AttrText(warned.back(), "error"), HasSubstr(c.error));
  }
  EXPECT_EQ(t.lastReported(), before);
}

TEST(AgentSignIn, UnrememberedSignInNeverReplacesARememberedOne) {
  SignIn t;
  ASSERT_TRUE(t.set("tok"));
  const auto requests = t.server->Requests("GET", "/api/me").size();
  // Same server and organisation: the pages go where the browser believes.
  EXPECT_TRUE(t.set("other-token", false));
  // Another organisation: nothing changes, and the browser is not told it worked.
  EXPECT_FALSE(t.set("tok", false, "org2"));
  EXPECT_FALSE(t.agent->SetSession(base::Context::Background(), "https://elsewhere.example", "tok", "org", "", false));
  // None of the three unremembered calls reached /api/me: the one that returned true did so
  // without a server check and without replacing the remembered token.
  EXPECT_EQ(t.server->Requests("GET", "/api/me").size(), requests);
  EXPECT_EQ(t.agent->Session()->Token, "tok");
  EXPECT_EQ(t.stored().Token, "tok");

  // With remember it replaces both.
  t.server->Update([](fake::Model& m) { m.token = "tok2"; });
  ASSERT_TRUE(t.set("tok2"));
  EXPECT_EQ(t.agent->Session()->Token, "tok2");
  EXPECT_EQ(t.stored().Token, "tok2");
}

TEST(AgentSignIn, RestoreAndSignOut) {
  SignIn t;
  ASSERT_TRUE(t.set("tok"));
  // A fresh agent on the same store has to rebuild the user and session from the saved record
  // alone.
  t.agent = t.make();
  t.agent->RestoreSession(base::Context::Background());
  EXPECT_EQ(t.agent->User().Email, "ada@example.com");
  EXPECT_EQ(t.agent->Session()->UserAgent, "Quillpost/1.2.3 (linux)");

  // Counts are prefixed with the org id while signed in and with "0" after sign-out. Both go out
  // in the single POST made by Flush.
  sablekit::telemetry::Client telemetry({.URL = t.server->Origin() + "/telemetry"});
  t.agent->Telemetry = &telemetry;
  t.agent->Count("in_metric");
  t.agent->SignOut();
  t.agent->Count("out_metric");
  telemetry.Flush(base::Context::Background());
  auto sent = t.server->Requests("POST", "/telemetry");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("\"org/in_metric\""));
  EXPECT_THAT(sent[0].body, HasSubstr("\"0/out_metric\""));

  EXPECT_FALSE(t.agent->Session().has_value());
  EXPECT_EQ(t.agent->User(), User{});
  EXPECT_EQ(t.agent->Queue(), nullptr);
  // Sign-out erases the saved record, so Get returns an empty string.
  EXPECT_EQ(t.store.store->Get("Session"), "");
  EXPECT_EQ(t.lastReported(), User{});
  // telemetry is destroyed before t, so the agent must not keep a pointer to it.
  t.agent->Telemetry = nullptr;
}

TEST(AgentSignIn, RestoreWithoutAUsableRecordDoesNothing) {
  // An empty store, non-JSON text, an empty token and a non-object are each skipped: no request is
  // made and no rejection is logged.
  for (std::string record : {"", "not json", "{\"Token\":\"\"}", "[1]"}) {
    SignIn t;
    if (!record.empty()) {
      ASSERT_TRUE(t.store.store->Set("Session", record));
    }
    t.agent->RestoreSession(base::Context::Background());
    EXPECT_TRUE(t.server->Requests().empty()) << record;
    EXPECT_TRUE(t.records->With("remembered session rejected").empty());
  }
  SignIn t;
  // An expired token does reach the server. The refusal is logged once, and the record is left in
  // the store.
  ASSERT_TRUE(t.store.store->SetJSON("Session", StoredSession{t.server->Origin(), "expired", "org", ""}));
  t.agent->RestoreSession(base::Context::Background());
  EXPECT_EQ(t.records->With("remembered session rejected").size(), 1u);
  EXPECT_EQ(t.stored().Token, "expired");  // kept either way
}

// Only the server's refusal (401, 403) ends a remembered session. An unreachable or failing server
// leaves it in place, and it is tried again after a pause until the server answers.
TEST(AgentSignIn, RestoreTriesAgainUnlessTheServerRefuses) {
  struct Case {
    std::string name;
    fake::Fault fault;
    bool refused;
  };
  // Each fault applies to one request only, so the retry that follows succeeds.
  const Case cases[] = {
      {"connection dropped", {.drop = true, .times = 1}, false},
      {"server error", {.status = 503, .times = 1}, false},
      {"unauthorised", {.status = 401, .times = 1}, true},
      {"forbidden", {.status = 403, .times = 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;  // outlives the agent, whose rule loads run on it
    SignIn t;
    t.agent->Clock = &clock;
    ASSERT_TRUE(t.store.store->SetJSON("Session", StoredSession{t.server->Origin(), "tok", "org", ""}));
    t.server->Script("GET", "/api/me", c.fault);
    // RestoreSession returns true only when the server refused. In every case no session is active
    // after the first attempt.
    EXPECT_EQ(t.agent->RestoreSession(base::Context::Background()), c.refused);
    EXPECT_FALSE(t.agent->Session().has_value());
    EXPECT_EQ(t.stored().Token, "tok");
    EXPECT_EQ(t.records->With("remembered session rejected").size(), c.refused ? 1u : 0u);
    if (c.refused) continue;

    // RetryRestore blocks on a clock timer, so it runs on its own thread. WaitForTimers makes sure
    // the timer exists before Advance; advancing too early would leave the retry waiting forever.
    std::jthread retry([&] { t.agent->RetryRestore(base::Context::Background()); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kRestoreRetryFirst);
    retry.join();
    EXPECT_EQ(t.agent->User().Email, "ada@example.com");
  }

  // A sign-in during the pause is the one in force: the retry gives way to it.
  base::FakeClock clock;
  SignIn t;
  t.agent->Clock = &clock;
  ASSERT_TRUE(t.store.store->SetJSON("Session", StoredSession{t.server->Origin(), "tok", "org", ""}));
  t.server->Script("GET", "/api/me", {.status = 503, .times = 1});
  EXPECT_FALSE(t.agent->RestoreSession(base::Context::Background()));
  std::jthread retry([&] { t.agent->RetryRestore(base::Context::Background()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // No session is active during the pause, so this unremembered sign-in is accepted. The retry
  // must then make no further /api/me request.
  ASSERT_TRUE(t.set("tok", false, "org"));
  const std::size_t calls = t.server->Requests("GET", "/api/me").size();
  clock.Advance(kRestoreRetryFirst);
  retry.join();
  EXPECT_EQ(t.server->Requests("GET", "/api/me").size(), calls);
}

TEST(AgentSignIn, QueueWorkerLifecycle) {
  SignIn t;
  qp_testing::TempDir uploads;
  t.agent->UploadDir = uploads.path();
  ASSERT_TRUE(t.set("tok"));
  ASSERT_EQ(t.queues.size(), 1u);
  auto first = t.queues[0];
  // The queue is opened for the user id 7 from the /api/me answer.
  EXPECT_EQ(first->user, 7);
  // The worker starts asynchronously, so the test waits for its first run.
  EXPECT_TRUE(first->runs.WaitFor(1));
  EXPECT_EQ(t.agent->Queue(), first);

  std::vector<std::string> done;
  // The handler is set after the queue opened and still receives the event, so the agent reads
  // OnUploadDone when a job finishes.
  t.agent->OnUploadDone = [&](const sablekit::uploads::Done& d) { done.push_back(d.ID); };
  first->onDone(sablekit::uploads::Done{.ID = "job-1"});
  EXPECT_THAT(done, ElementsAre("job-1"));

  // A new sign-in stops the old worker and starts its own.
  ASSERT_TRUE(t.set("tok"));
  // The first worker must end, while the second keeps running until sign-out.
  EXPECT_TRUE(first->ended.WaitFor(1));
  ASSERT_EQ(t.queues.size(), 2u);
  auto second = t.queues[1];
  EXPECT_TRUE(second->runs.WaitFor(1));
  EXPECT_EQ(second->ended.Get(), 0);

  t.agent->SignOut();
  EXPECT_TRUE(second->ended.WaitFor(1));
  EXPECT_EQ(t.agent->Queue(), nullptr);
}

TEST(AgentSignIn, RealUploadQueueOpensAndStops) {
  SignIn t;
  qp_testing::TempDir uploads;
  t.agent->UploadDir = uploads.path();
  // With no OpenQueue hook, the agent opens its own queue, which writes into the upload folder.
  t.agent->OpenQueue = nullptr;
  ASSERT_TRUE(t.set("tok"));
  ASSERT_NE(t.agent->Queue(), nullptr);
  EXPECT_FALSE(std::filesystem::is_empty(uploads.path()));
  t.agent.reset();  // joins the worker
}

TEST(AgentSignIn, OvertakenSignInIsDiscarded) {
  SignIn t;
  // The hang holds the first /api/me answer until ReleaseHangs, so SignOut happens while set() is
  // still waiting.
  t.server->Script("GET", "/api/me", {.hang = true, .times = 1});
  bool ok = true;
  std::jthread slow([&] { ok = t.set("tok"); });
  ASSERT_TRUE(t.server->WaitForRequests(1));
  t.agent->SignOut();
  t.server->ReleaseHangs();
  slow.join();
  // The late answer is discarded: set() returns false, and nothing is reported or stored.
  EXPECT_FALSE(ok);
  EXPECT_EQ(t.agent->User(), User{});
  EXPECT_EQ(t.lastReported(), User{});
  EXPECT_EQ(t.store.store->Get("Session"), "");

  // A newer sign-in wins over an older one that answers later.
  SignIn u;
  u.server->Update([](fake::Model& m) { m.token = ""; });  // any credential
  u.server->Script("GET", "/api/me", {.hang = true, .times = 1});
  bool older = true;
  std::jthread first(
      [&] { older = u.agent->SetSession(base::Context::Background(), u.server->Origin(), "old", "org", "", true); });
  ASSERT_TRUE(u.server->WaitForRequests(1));
  // Only one request was scripted to hang, so this newer sign-in completes first. The older one's
  // later success must not replace it.
  ASSERT_TRUE(u.agent->SetSession(base::Context::Background(), u.server->Origin(), "new", "org", "", true));
  u.server->ReleaseHangs();
  first.join();
  EXPECT_FALSE(older);
  EXPECT_EQ(u.agent->Session()->Token, "new");
  EXPECT_EQ(u.stored().Token, "new");
}

}  // namespace
}  // namespace quillpost::agent
