/*
 * Checks RulesCache with a fake clock and a loader that blocks until the test hands it an answer,
 * so each refresh, retry and cancellation happens at a chosen moment. The last test checks the
 * session the agent builds for a scan.
 */
#include "src/agent/rule_cache.h"

#include <gtest/gtest.h>

#include <deque>

#include "src/agent/fixtures_test.h"
#include "testing/support/eventually.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures

// A loader whose answers the test hands out one by one.
struct Loader {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> calls;  // (origin, org)
  std::deque<base::Result<RulesPtr>> answers;

  RulesLoader Func() {
    return [this](const base::Context& ctx, const session::Session& s) -> base::Result<RulesPtr> {
      // The callback locks mu before notifying, so a context that ends between the predicate check
      // and the wait still wakes the loader. This is how a load ends when the cache is destroyed.
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      calls.emplace_back(s.BaseURL, s.OrgID);
      cv.notify_all();
      cv.wait(lock, [&] { return !answers.empty() || ctx.Done(); });
      // No answer here means the context ended, by timeout or by the cache's destructor.
      if (answers.empty()) return base::Fail(*ctx.Err());
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  // Answers may be queued before a load starts; each load takes the oldest one.
  void Answer(base::Result<RulesPtr> a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu);
    // Bounded by kHangLimit, so a load that never starts fails the test instead of hanging it.
    return cv.wait_for(lock, qp_testing::kHangLimit, [&] { return calls.size() >= n; });
  }
};

RulesPtr someRules() {
  const std::vector<std::string> expressions{"INV-\\d+"};
  return sablekit::pipeline::NewRules(expressions, {});
}

const session::Session kSession{.BaseURL = "https://a.example", .Token = "t", .OrgID = "org"};

TEST(RulesCache, OneLoadPerKeyAndAnHourOfLife) {
  base::FakeClock clock;
  Loader loader;
  RulesCache cache(clock, loader.Func(), nullptr);
  EXPECT_EQ(cache.Get(kSession), nullptr);  // never waits
  // The first Get started the load; this one finds it still loading and starts none, hence one
  // call later.
  EXPECT_EQ(cache.Get(kSession), nullptr);
  ASSERT_TRUE(loader.WaitForCalls(1));
  auto rules = someRules();
  loader.Answer(rules);
  cache.WaitIdle();
  EXPECT_EQ(loader.Calls(), 1u);
  EXPECT_EQ(cache.Get(kSession), rules);

  clock.Advance(std::chrono::minutes(59));
  EXPECT_EQ(cache.Get(kSession), rules);
  EXPECT_EQ(loader.Calls(), 1u);

  // Past the hour: the old rules while a refresh runs.
  clock.Advance(std::chrono::minutes(2));
  // Queued before the refresh starts. The Get at 61 minutes returns the old rules, and the load it
  // starts takes this answer.
  auto fresh = someRules();
  loader.Answer(fresh);
  EXPECT_EQ(cache.Get(kSession), rules);
  cache.WaitIdle();
  EXPECT_EQ(loader.Calls(), 2u);
  EXPECT_EQ(cache.Get(kSession), fresh);
  // A page that took the old rules still holds them.
  EXPECT_NE(rules, nullptr);
}

TEST(RulesCache, KeyedByServerOriginAndOrganisation) {
  base::FakeClock clock;
  Loader loader;
  RulesCache cache(clock, loader.Func(), nullptr);
  auto r1 = someRules(), r2 = someRules(), r3 = someRules();
  loader.Answer(r1);
  loader.Answer(r2);
  loader.Answer(r3);
  cache.Get(kSession);
  cache.WaitIdle();
  session::Session otherServer = kSession;
  // Each session here differs from kSession only in origin or organisation, so three loads fill
  // three entries with r1, r2 and r3 in order.
  otherServer.BaseURL = "https://B.example:443/path";
  cache.Get(otherServer);
  cache.WaitIdle();
  session::Session otherOrg = kSession;
  otherOrg.OrgID = "org2";
  cache.Get(otherOrg);
  cache.WaitIdle();
  EXPECT_EQ(cache.Get(kSession), r1);
  EXPECT_EQ(cache.Get(otherServer), r2);
  EXPECT_EQ(cache.Get(otherOrg), r3);
  EXPECT_EQ(loader.Calls(), 3u);
}

TEST(RulesCache, FailedLoadKeepsRulesAndRetriesAfterAMinute) {
  base::FakeClock clock;
  Loader loader;
  auto records = std::make_shared<Records>();
  RulesCache cache(clock, loader.Func(), [records] { return log::Logger(records); });
  auto rules = someRules();
  loader.Answer(rules);
  cache.Get(kSession);
  cache.WaitIdle();
  clock.Advance(std::chrono::minutes(61));
  loader.Answer(base::Fail("HTTP 500"));
  cache.Get(kSession);
  cache.WaitIdle();
  EXPECT_EQ(records->With("barcode rules not loaded").size(), 1u);
  EXPECT_EQ(cache.Get(kSession), rules);

  // The failure backdated the entry to 59 minutes. Thirty seconds later it is 59m30s old and not
  // stale, so no third load starts.
  clock.Advance(std::chrono::seconds(30));
  cache.Get(kSession);
  EXPECT_EQ(loader.Calls(), 2u);
  // Now the entry is 1h0m1s old, so a third load starts and its null answer replaces the cached
  // rules.
  clock.Advance(std::chrono::seconds(31));
  loader.Answer(nullptr);  // no usable rule is an answer too
  cache.Get(kSession);
  cache.WaitIdle();
  EXPECT_EQ(loader.Calls(), 3u);
  EXPECT_EQ(cache.Get(kSession), nullptr);
}

TEST(RulesCache, NoTokenOrOrganisationNoEntry) {
  base::FakeClock clock;
  Loader loader;
  RulesCache cache(clock, loader.Func(), nullptr);
  EXPECT_EQ(cache.Get({.BaseURL = "https://a.example", .Token = "", .OrgID = "org"}), nullptr);
  EXPECT_EQ(cache.Get({.BaseURL = "https://a.example", .Token = "t", .OrgID = ""}), nullptr);
  // Returns at once: nothing was started, so running_ is already zero.
  cache.WaitIdle();
  EXPECT_EQ(loader.Calls(), 0u);
}

TEST(RulesCache, DestructionEndsARunningLoad) {
  base::FakeClock clock;
  Loader loader;
  {
    RulesCache cache(clock, loader.Func(), nullptr);
    cache.Get(kSession);
    // The load is blocked with no answer. Leaving the scope cancels its context, its OnDone
    // callback wakes it, and the join completes.
    ASSERT_TRUE(loader.WaitForCalls(1));
  }  // joins the load, which sees its context end
  SUCCEED();
}

TEST(RulesCache, ScanSessionChoosesTheRequestsOrganisation) {
  TempStore store;
  Agent agent;
  agent.Config = store.store.get();
  agent.Version = "1";
  ScanOptions same;  // no token: the signed-in session (here none)
  // No token in the options and nobody signed in give an empty token.
  EXPECT_EQ(agent.ScanSession(same).Token, "");
  ScanOptions other;
  other.Token = "t2";
  other.OrgId = "org2";
  other.BaseUrl = "https://Other.example/app";
  auto s = agent.ScanSession(other);
  // The base URL is reduced to its origin, with the host in lower case.
  EXPECT_EQ(s.BaseURL, "https://other.example");
  EXPECT_EQ(s.Token, "t2");
  EXPECT_EQ(s.OrgID, "org2");
  EXPECT_EQ(s.UserAgent, "Quillpost/1 (linux)");
  other.BaseUrl.clear();
  // With no base URL and no signed-in session, the production origin is used.
  EXPECT_EQ(agent.ScanSession(other).BaseURL, kProductionAPIOrigin);
}

}  // namespace
}  // namespace quillpost::agent
