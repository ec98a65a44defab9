// The peer against the fake server: its credentials are what a claim answers, its requests reach
// the request topic, and its bookkeeping tells duplicates and gaps from an orderly reply stream,
// over either transport.
#include "testing/fakeserver/peer/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/events/conn.h"
#include "sablekit/pairing/client.h"
#include "sablekit/pairing/payload.h"

namespace qp_testing::fakeserver {
namespace {

namespace base = sablekit::base;
using base::Json;
using ::testing::ElementsAre;

// Each test runs once per transport, with a fresh server, fresh pairing routes and a peer started
// on them.
class PeerTest : public ::testing::TestWithParam<Peer::Transport> {
 protected:
  void SetUp() override {
    server_ = FakeServer::Start().value();
    routes_ = InstallPairingRoutes(*server_);
    peer_ = Peer::Start(*server_, *routes_, {.transport = GetParam()}).value();
  }
  // A message on the pairing topic as the agent would publish it.
  void agentSays(const std::string& id, std::int64_t seq, const std::string& kind) {
    // Publishes on the pairing topic through the relay, as the agent would, so the message reaches
    // the peer over whichever transport it listens on. The data carries n equal to seq, so a test
    // can tell which arrival was kept.
    server_->Events().Publish(peer_->Topic(), Json{{"id", id},
                                                   {"seq", seq},
                                                   {"kind", kind},
                                                   {"file", ""},
                                                   {"data", "{\"n\":" + std::to_string(seq) + "}"},
                                                   {"stub", false}});
  }

  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<PairingRoutes> routes_;
  std::unique_ptr<Peer> peer_;
};

// A code and both link forms must parse back to the same code and host. Claiming through the
// pairing client must then return the peer's topic, a ws member only for the socket transport, and
// publish information, since publish defaults to true.
TEST_P(PeerTest, CodesAndLinksClaimTheCredentials) {
  std::string code = peer_->NewCode();
  auto app = sablekit::pairing::ParseLink(peer_->AppLink(code));
  auto web = sablekit::pairing::Parse(peer_->WebLink(code));
  ASSERT_TRUE(app && web);
  EXPECT_EQ(app->Code, code);
  EXPECT_EQ(web->Code, code);
  EXPECT_EQ(app->Host, peer_->Host());

  sablekit::pairing::Client client{.Origin = app->Origin()};
  auto creds = client.Claim(base::Context::Background(), code, {"linux", "1", "pc"});
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Topic, peer_->Topic());
  EXPECT_EQ(creds->WS.has_value(), GetParam() == Peer::Transport::kSocket);
  EXPECT_TRUE(creds->Publish.has_value());
  // Once only; the agent token renews.
  EXPECT_FALSE(client.Claim(base::Context::Background(), code, {"linux", "1", "pc"}));
  EXPECT_TRUE(client.Renew(base::Context::Background(), creds->AgentToken, true));
}

TEST_P(PeerTest, RequestsReachTheRequestTopic) {
  // With this listener registered, the send is expected to reach exactly one listener. The
  // published message must equal the request, with resume 3 added.
  server_->Events().Listen(peer_->RequestTopic());
  auto sent = peer_->Send("r1", "Hello", Json::array(), 3);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 1);
  auto got = server_->Events().Published(peer_->RequestTopic());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, (Json{{"args", Json::array()}, {"id", "r1"}, {"method", "Hello"}, {"resume", 3}}));
}

TEST_P(PeerTest, TellsDuplicatesAndGapsFromOrder) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::int64_t, std::string>> sent;
    bool in_order;
    int duplicates;
    std::int64_t contiguous;
    int finals;
  };
  // "skipped" arrives as 0,2,3, so 2 breaks the order and contiguous stays 0. "backwards" arrives
  // as 0,2,1, so 0..2 are all present in the end and contiguous is 2, although the order broke.
  // "resumed stream" starts at 4, which counts as in order yet leaves contiguous at -1.
  const std::vector<Case> cases = {
      {"clean", {{0, "ack"}, {1, "page"}, {2, "final"}}, true, 0, 2, 1},
      {"repeated", {{0, "ack"}, {1, "page"}, {1, "page"}, {2, "final"}, {2, "final"}}, true, 2, 2, 1},
      {"skipped", {{0, "ack"}, {2, "page"}, {3, "final"}}, false, 0, 0, 1},
      {"backwards", {{0, "ack"}, {2, "page"}, {1, "page"}}, false, 0, 2, 0},
      {"resumed stream", {{4, "final"}}, true, 0, -1, 1},
  };
  // Every message is published before any check, so the cases interleave on the topic and each
  // id's bookkeeping must stay separate.
  for (const auto& c : cases) {
    for (const auto& [seq, kind] : c.sent) agentSays(c.id, seq, kind);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Waits until every sent message is accounted for as a kept reply or a duplicate: "repeated"
    // needs 3 replies plus 2 duplicates, which makes 5.
    ASSERT_TRUE(peer_->WaitReplies(c.id, [&](const Peer::Received& r) {
      return r.replies.size() + static_cast<std::size_t>(r.duplicates) == c.sent.size();
    }));
    auto got = peer_->Replies(c.id);
    EXPECT_EQ(got.in_order, c.in_order);
    EXPECT_EQ(got.duplicates, c.duplicates);
    EXPECT_EQ(got.finals, c.finals);
    EXPECT_EQ(peer_->Contiguous(c.id), c.contiguous);
    // The first kept reply carries the n of the first message sent, so a later duplicate never
    // replaces what arrived first.
    EXPECT_EQ(got.replies.front().Data()["n"], c.sent.front().first);
  }
}

// Only socket credentials give the agent a socket to drop.
class PeerSocketTest : public PeerTest {};

// Connects a second client with the credentials' ws url and token, as the agent would.
// DropAgentSocket must end only that client: the subscriber count on the request topic falls to 0,
// while the peer still receives on its own socket.
TEST_P(PeerSocketTest, DropsOnlyTheAgentsSocket) {
  // The agent's socket, with the token of the credentials.
  sablekit::events::Options o;
  o.Dial = [this](const base::Context&) {
    return base::Result<std::string>(peer_->Credentials()["ws"]["url"].get<std::string>());
  };
  o.Token = [this] { return peer_->Credentials()["ws"]["token"].get<std::string>(); };
  auto agent = sablekit::events::New(std::move(o));
  agent->Subscribe({peer_->RequestTopic()});
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  // ctx is copied into the thread, so Run sees the cancellation that stop() sends.
  std::jthread run([&, ctx = ctx] { agent->Run(ctx); });
  ASSERT_TRUE(server_->Events().WaitForSubscribers(peer_->RequestTopic(), 1));
  EXPECT_EQ(peer_->DropAgentSocket(), 1);
  ASSERT_TRUE(server_->Events().WaitForSubscribers(peer_->RequestTopic(), 0));
  // The peer still hears the agent.
  agentSays("after", 0, "final");
  EXPECT_TRUE(peer_->WaitFinal("after"));
  // Cancelling lets the agent's Run return, so the jthread's join at the end of scope completes.
  stop();
}

// The name generator gives the instances "Socket" and "Stream" suffixes.
INSTANTIATE_TEST_SUITE_P(Transports, PeerTest, ::testing::Values(Peer::Transport::kSocket, Peer::Transport::kStream),
                         [](const auto& info) { return info.param == Peer::Transport::kSocket ? "Socket" : "Stream"; });
// Runs with the socket transport only, since stream credentials carry no ws member.
INSTANTIATE_TEST_SUITE_P(Transports, PeerSocketTest, ::testing::Values(Peer::Transport::kSocket),
                         [](const auto&) { return "Socket"; });

}  // namespace
}  // namespace qp_testing::fakeserver
