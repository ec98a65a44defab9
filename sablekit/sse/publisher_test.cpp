// One-off publishers against the fake server's publish route, with a failed-address table and a
// clock of the test's own.
#include "sablekit/sse/publisher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sablekit/base/json.h"
#include "sablekit/sse/sse_internal.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/eventually.h"

namespace sablekit::sse {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;

// Each test starts a new fake server listening on "pair/t". Publishers built from options() share
// the fixture's fake clock, ring and failed-address table, so a failure recorded by one publisher
// is seen by later ones in the same test.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    server_->Events().Listen("pair/t");
  }
  PublisherOptions options() { return {.clock = &clock_, .ring = &ring_, .failed = &failed_}; }
  // The default path is the fake server's publish route; any other path points at a route the test
  // registers itself.
  protocol::Request request(const std::string& id, const std::string& path = fake::EventService::kPublishPath) {
    return {.ID = id, .Pub = protocol::PublishInfo{server_->Origin() + path, "the-jwt", "pair/t", 1}};
  }
  // Scans the last 500 ring lines in ring order, so the last element of the result is the most
  // recent match.
  std::vector<std::string> ring(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : ring_.Recent(500)) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  base::FakeClock clock_;
  // Declared after clock_ because members initialize in declaration order and the ring is built
  // from the clock.
  debuglog::Ring ring_{clock_};
  FailedURLs failed_;
  std::unique_ptr<fake::FakeServer> server_;
};

TEST_F(PublisherTest, PostsQueuedMessagesInOrderFromZero) {
  auto o = options();
  // With a limit of 4, the 5-byte "12345" sent under a file name becomes a stub: the body carries
  // file and stub:true but no data.
  o.max_inline = 4;
  auto p = New(request("hello"), o);
  ASSERT_TRUE(p);
  p->Kind("hello", R"({"v":1})");
  p->Post("page", "f.json", "12345");  // over the inline limit and naming a file: a stub
  p->Kind("event", "");
  // Numbers start at 0 and follow call order; the Kind after Close is never posted, so exactly
  // three posts arrive.
  p->Close();
  p->Kind("event", "after close");  // dropped
  ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
  EXPECT_FALSE(p->Failed());

  auto posts = server_->Requests("POST", fake::EventService::kPublishPath);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, R"({"message":{"data":"{\"v\":1}","id":"hello","kind":"hello","seq":0},"topic":"pair/t"})");
  EXPECT_EQ(posts[1].body,
            R"({"message":{"file":"f.json","id":"hello","kind":"page","seq":1,"stub":true},"topic":"pair/t"})");
  // An empty data argument leaves the data key out of the message altogether.
  EXPECT_EQ(posts[2].body, R"({"message":{"id":"hello","kind":"event","seq":2},"topic":"pair/t"})");
  for (const auto& post : posts) {
    EXPECT_EQ(post.Header("Authorization"), "the-jwt");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
  }
}

TEST_F(PublisherTest, NoPublisherWithoutACompletePublishTarget) {
  auto base = request("x");
  // Each change removes one part of the publish target (the whole info, URL, JWT or topic), and
  // every variant must yield no publisher.
  for (auto change : std::vector<std::function<void(protocol::Request&)>>{
           [](protocol::Request& q) { q.Pub.reset(); }, [](protocol::Request& q) { q.Pub->URL.clear(); },
           [](protocol::Request& q) { q.Pub->JWT.clear(); }, [](protocol::Request& q) { q.Pub->Topic.clear(); }}) {
    auto q = base;
    change(q);
    EXPECT_EQ(New(q, options()), nullptr);
  }
}

// Unlike a reply stream, a publisher looks only at the status: {"delivered": 0} is fine.
TEST_F(PublisherTest, StatusesDecideSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string reason;  // "" when the post succeeds
  } cases[] = {
      {200, R"({"delivered":0})", ""},
      {202, "not json", ""},
      {302, "", "HTTP 302"},
      {500, "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    // A separate path per status keeps request counts apart and keeps one case's failed address
    // from blocking the next case.
    std::string path = "/pub" + std::to_string(c.status);
    server_->Route("POST", path, [&c](const fake::Request&, const fake::Params&) {
      // Every response carries a Location header, so the check at the end can show that a 302 is
      // not followed.
      return fake::Response{c.status, {{"Location", "/elsewhere"}}, c.body};
    });
    auto p = New(request("ev-1", path), options());
    ASSERT_TRUE(p);
    p->Kind("event", "1");
    p->Kind("event", "2");
    p->Close();
    ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
    EXPECT_EQ(p->Failed(), !c.reason.empty()) << c.status;
    // A failed publisher skips the rest of its queue.
    EXPECT_EQ(server_->Requests("POST", path).size(), c.reason.empty() ? 2u : 1u) << c.status;
    if (!c.reason.empty()) {
      // The failure reason must end the latest failure line, after the request id.
      auto lines = ring("SSE publish failed");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().ends_with("id=ev-1 reason=" + c.reason)) << lines.back();
    }
  }
  EXPECT_TRUE(server_->Requests("POST", "/elsewhere").empty());
}

TEST_F(PublisherTest, AFailedAddressIsSkippedForAMinute) {
  // One 503 fails the first publisher and records its address in the shared table.
  server_->Script("POST", fake::EventService::kPublishPath, {.status = 503, .times = 1});
  auto p = New(request("ev-1"), options());
  p->Kind("event", "1");
  p->Close();
  ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
  ASSERT_TRUE(p->Failed());

  clock_.Advance(59s);
  // At 59 s the address is still refused, with one "skipped" line logged for ev-2.
  EXPECT_EQ(New(request("ev-2"), options()), nullptr);
  EXPECT_EQ(ring("SSE publish skipped; URL failed recently id=ev-2").size(), 1u);
  // Another address is not affected.
  server_->Route("POST", "/other", [](const fake::Request&, const fake::Params&) {
    return fake::Response{200, {}, ""};
  });
  // A different path is a different address and is not blocked; the publish route still has one
  // request, so ev-2 was never posted.
  EXPECT_NE(New(request("ev-3", "/other"), options()), nullptr);
  EXPECT_EQ(server_->Requests("POST", fake::EventService::kPublishPath).size(), 1u);

  // At 60 s the address is accepted again, so the skip ends between 59 and 60 s.
  clock_.Advance(1s);
  auto again = New(request("ev-4"), options());
  ASSERT_TRUE(again);
  again->Kind("event", "4");
  again->Close();
  ASSERT_TRUE(again->WaitDone(qp_testing::kHangLimit));
  EXPECT_FALSE(again->Failed());
  // Only ev-4 reaches the topic; the post that got 503 published nothing.
  ASSERT_EQ(server_->Events().Published("pair/t").size(), 1u);
  EXPECT_EQ(server_->Events().Published("pair/t")[0].message["id"], "ev-4");
}

TEST_F(PublisherTest, AFullQueueFailsThePublisherWithoutWaiting) {
  // The first post hangs, so the queue cannot drain and the extra Kind calls overflow it.
  server_->Script("POST", fake::EventService::kPublishPath, {.hang = true});
  auto p = New(request("ev"), options());
  auto start = std::chrono::steady_clock::now();
  // Two more messages than the queue holds force the overflow while the first post is stuck.
  for (std::size_t i = 0; i < kPublisherQueue + 2; ++i) p->Kind("event", std::to_string(i));
  // Waiting for the hanging post would never end; the bound leaves a loaded machine its time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(p->Failed());
  EXPECT_EQ(ring("SSE publish failed id=ev reason=queue full").size(), 1u);
  // A full queue records the address as failed, just like an HTTP failure.
  EXPECT_EQ(New(request("ev2"), options()), nullptr) << "the address is skipped after a full queue";
  // The task's one post may reach the server only now: clear the fault first so it cannot hang.
  server_->ClearFaults();
  // Lets any held post return so Close and WaitDone can finish.
  server_->ReleaseHangs();
  p->Close();
  ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
  // At most one post, since the overflow failure drops everything queued behind the first.
  EXPECT_LE(server_->Requests("POST", fake::EventService::kPublishPath).size(), 1u);
}

TEST_F(PublisherTest, TheSetOwnsPublishersWithoutMakingCallersWait) {
  server_->Script("POST", fake::EventService::kPublishPath, {.hang = true});
  auto set = std::make_unique<PublisherSet>();
  auto o = options();
  // Publishers take the set's context, so destroying the set can cancel their posts.
  o.ctx = set->Context();
  for (int i = 0; i < 3; ++i) {
    auto p = New(request("ev-" + std::to_string(i)), o);
    ASSERT_TRUE(p);
    p->Kind("event", "x");
    auto start = std::chrono::steady_clock::now();
    set->Adopt(std::move(p));  // closes it; the hanging post goes on in its task
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the post itself never ends
  }
  // All three hanging posts are in flight before the set is destroyed.
  ASSERT_TRUE(server_->WaitForRequests(3));
  EXPECT_EQ(set->Size(), 3u);
  // Ending the set cuts the hanging posts short and joins every task, without failing the address.
  auto start = std::chrono::steady_clock::now();
  set.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Cancellation by the set is not treated as a publish failure, so no failure line and no failed
  // address.
  EXPECT_TRUE(ring("SSE publish failed").empty());
  server_->ReleaseHangs();
}

TEST_F(PublisherTest, FinishedPublishersAreDroppedFromTheSet) {
  PublisherSet set;
  auto o = options();
  o.ctx = set.Context();
  auto p = New(request("ev"), o);
  p->Kind("event", "x");
  p->Close();
  ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
  set.Adopt(std::move(p));
  // A publisher that has already finished is dropped by Adopt instead of being held.
  EXPECT_EQ(set.Size(), 0u);
}

TEST_F(PublisherTest, NoCredentialReachesTheRing) {
  auto q = request("ev");
  // Port 1 on loopback makes the post fail in the transport, where an error text could echo the
  // URL.
  q.Pub->URL = "http://127.0.0.1:1/publish?token=url-secret";
  q.Pub->JWT = "jwt-secret-value";
  auto p = New(q, options());
  p->Kind("event", "x");
  p->Close();
  ASSERT_TRUE(p->WaitDone(qp_testing::kHangLimit));
  ASSERT_TRUE(p->Failed());
  auto lines = ring("SSE publish failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("url-secret"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("jwt-secret"), std::string::npos) << lines[0];
}

// A token query parameter, matched in any case, is masked up to the next & or space. An
// Authorization header is masked to the end of the line, and a given secret is masked wherever it
// appears. An empty token value and a secret as short as "jwt" are left as they are.
TEST(Mask, HidesEveryCredentialAndNothingElse) {
  struct Case {
    std::string in, secret, want;
  } cases[] = {
      {"GET http://h/p?topic=t&token=abc&x=1: refused", "", "GET http://h/p?topic=t&token=***&x=1: refused"},
      {"dial wss://h/events?TOKEN=abc failed", "", "dial wss://h/events?TOKEN=*** failed"},
      {"header Authorization: Bearer abc def\nnext", "", "header Authorization: ***\nnext"},
      {"bad credential eyJhbGci.x.y in answer", "eyJhbGci.x.y", "bad credential *** in answer"},
      {"token= empty", "", "token= empty"},
      {"HTTP 500", "jwt", "HTTP 500"},  // too short a secret to mask safely
  };
  for (const auto& c : cases) EXPECT_EQ(internal::Mask(c.in, c.secret), c.want) << c.in;
}

}  // namespace
}  // namespace sablekit::sse
