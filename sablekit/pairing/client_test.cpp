/*
 * Tests the pairing client against a fake HTTP server that has the pairing routes installed. Each
 * test gets a fresh server whose origin is set on client_. It registers codes or agent tokens with
 * a grant, or scripts the next answer, then checks the decoded result and what the server
 * recorded: RPC bodies through routes_->Calls() and raw requests through server_->Requests(). The
 * cases cover decoding, status and transport errors, redirects, and the size limits on server text
 * and credentials.
 */
#include "sablekit/pairing/client.h"

#include <gtest/gtest.h>

#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"

namespace sablekit::pairing {
namespace {

namespace fake = qp_testing::fakeserver;
using base::Json;

const base::Context kBackground = base::Context::Background();

// A grant with every member DecodeCredentials reads, plus extra, which it must ignore.
const Json kGrant = {
    {"agent_token", "agent-1"},
    {"agent_exp", 1893456000},
    {"ns", "org-7"},
    {"topic", "pairings/p1"},
    {"host", "app.vantorium.example"},
    {"label", "Front desk"},
    {"events_url", "https://events.vantorium.example/stream?topic=pairings/p1"},
    {"ws", {{"url", "wss://events.vantorium.example/events"}, {"token", "ws-token"}, {"exp", 1700000000}}},
    {"publish",
     {{"url", "https://events.vantorium.example/publish"}, {"jwt", "pub-jwt"}, {"topic", "replies"}, {"exp", 42}}},
    {"org", {{"id", 7}, {"name", "Acme"}}},
    {"extra", "ignored"},
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    routes_ = fake::InstallPairingRoutes(*server_);
    client_.Origin = server_->Origin();
  }

  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::PairingRoutes> routes_;
  Client client_;
};

TEST_F(ClientTest, ClaimSendsTheAgentAndDecodesTheGrant) {
  routes_->AddCode("ABCD-EFGH", kGrant);
  client_.UserAgent = "Quillpost/2.0";
  // Agent's fields in order: platform, version, name.
  auto creds = client_.Claim(kBackground, "ABCD-EFGH", Agent{"linux", "2.0.1", "desk-pc"});
  ASSERT_TRUE(creds) << creds.error().Message();

  EXPECT_EQ(creds->AgentToken, "agent-1");
  EXPECT_EQ(creds->AgentExp, 1893456000);
  EXPECT_EQ(creds->NS, "org-7");
  EXPECT_EQ(creds->Topic, "pairings/p1");
  EXPECT_EQ(creds->RequestTopic(), "pairings/p1/req");
  EXPECT_EQ(creds->Label, "Front desk");
  EXPECT_EQ(creds->EventsURL, "https://events.vantorium.example/stream?topic=pairings/p1");
  ASSERT_TRUE(creds->WS);
  EXPECT_EQ(creds->WS->URL, "wss://events.vantorium.example/events");
  EXPECT_EQ(creds->WS->Token, "ws-token");
  EXPECT_EQ(creds->WS->Exp, 1700000000);
  ASSERT_TRUE(creds->Publish);
  // PublishInfo comes out with Version 1 although the grant has none, and the publish exp lands in
  // PublishExp.
  EXPECT_EQ(*creds->Publish,
            (protocol::PublishInfo{"https://events.vantorium.example/publish", "pub-jwt", "replies", 1}));
  EXPECT_EQ(creds->PublishExp, 42);
  EXPECT_EQ(creds->Org.ID, 7);
  EXPECT_EQ(creds->Org.Name, "Acme");

  auto calls = routes_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The server saw exactly the body Claim built, and the User-Agent set on the client.
  EXPECT_EQ(calls[0].body, (Json{{"agent", {{"platform", "linux"}, {"version", "2.0.1"}, {"name", "desk-pc"}}},
                                 {"code", "ABCD-EFGH"}}));
  auto requests = server_->Requests("POST", "/api/rpc/ClaimAgentPairing");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Quillpost/2.0");
}

TEST_F(ClientTest, RenewAsksForPublishOnlyWhenTold) {
  routes_->AddAgentToken("agent-1", kGrant);
  auto with = client_.Renew(kBackground, "agent-1", true);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_TRUE(with->Publish);
  auto without = client_.Renew(kBackground, "agent-1", false);
  ASSERT_TRUE(without) << without.error().Message();
  // The test expects that an answer without publish leaves Publish empty and PublishExp at its
  // default of 0.
  EXPECT_FALSE(without->Publish);
  EXPECT_EQ(without->PublishExp, 0);

  auto calls = routes_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, (Json{{"agent_token", "agent-1"}, {"publish", true}}));
  EXPECT_EQ(calls[1].body, (Json{{"agent_token", "agent-1"}, {"publish", false}}));
}

TEST_F(ClientTest, CredentialsWithoutOptionalMembers) {
  // A grant holding only topic still decodes: missing members are not errors.
  routes_->AddAgentToken("t", Json{{"topic", "t"}});
  auto creds = client_.Renew(kBackground, "t", true);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_FALSE(creds->WS);
  EXPECT_FALSE(creds->Publish);
  EXPECT_EQ(creds->AgentToken, "");
  EXPECT_EQ(creds->RequestTopic(), "t/req");
}

TEST_F(ClientTest, TrailingSlashesOfTheOriginAreDropped) {
  routes_->AddAgentToken("agent-1", kGrant);
  // Both one and three trailing slashes must still reach the route; the two requests are counted
  // below.
  for (const char* slashes : {"/", "///"}) {
    client_.Origin = server_->Origin() + slashes;
    EXPECT_TRUE(client_.Renew(kBackground, "agent-1", false)) << slashes;
  }
  EXPECT_EQ(server_->Requests("POST", "/api/rpc/RenewAgentCredentials").size(), 2u);
}

TEST_F(ClientTest, EmptyUserAgentLeavesTheClientsDefault) {
  routes_->AddAgentToken("agent-1", kGrant);
  ASSERT_TRUE(client_.Renew(kBackground, "agent-1", false));
  // A request from a bare HTTPClient supplies the default User-Agent to compare against.
  ASSERT_TRUE(session::HTTPClient(std::chrono::seconds(5)).Do(kBackground, {.URL = server_->Origin() + "/plain"}));
  auto renew = server_->Requests("POST", "/api/rpc/RenewAgentCredentials");
  auto plain = server_->Requests("GET", "/plain");
  ASSERT_EQ(renew.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(renew[0].Header("User-Agent"), plain[0].Header("User-Agent"));
}

TEST_F(ClientTest, StatusErrors) {
  struct Case {
    std::string name;
    int status;  // answered and reported
    std::string body;
    std::string text;
  };
  // 300 is the first status past success, and 302 shows that a redirect is reported rather than
  // followed. The last case sends a 921600-byte (900 << 10) message, which is cut to 256 'm' bytes
  // plus "…".
  const Case cases[] = {
      {"404 with message", 404, R"({"message":"code not found"})", "pairing: HTTP 404 code not found"},
      {"500 not JSON", 500, "<html>oops</html>", "pairing: HTTP 500 "},
      {"401 message not text", 401, R"({"message":7})", "pairing: HTTP 401 "},
      {"302 not followed", 302, "", "pairing: HTTP 302 "},
      {"300 just past success", 300, "{}", "pairing: HTTP 300 "},
      {"900 KiB message", 400, Json{{"message", std::string(900 << 10, 'm')}}.dump(),
       "pairing: HTTP 400 " + std::string(kMaxServerText, 'm') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->AnswerNext({c.status, c.body});
    auto creds = client_.Claim(kBackground, "ABCD-EFGH", Agent{});
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().Message(), c.text);
    const APIError* api = creds.error().As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.status);
    // The extra 3 bytes allow for the UTF-8 encoding of "…".
    EXPECT_LE(api->Message.size(), kMaxServerText + 3);
  }
}

TEST_F(ClientTest, RouteStatusesReachTheCaller) {
  // An unknown code gets 404 and an unknown token 401 from the routes.
  auto claim = client_.Claim(kBackground, "ZZZZ-ZZZZ", Agent{});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "pairing: HTTP 404 code not found");
  auto renew = client_.Renew(kBackground, "nobody", false);
  ASSERT_FALSE(renew);
  ASSERT_NE(renew.error().As<APIError>(), nullptr);
  EXPECT_EQ(renew.error().As<APIError>()->Status, 401);

  // A code is claimed once.
  routes_->AddCode("ABCD-EFGH", kGrant);
  EXPECT_TRUE(client_.Claim(kBackground, "ABCD-EFGH", Agent{}));
  // The second claim of the same code fails.
  EXPECT_FALSE(client_.Claim(kBackground, "ABCD-EFGH", Agent{}));
}

TEST_F(ClientTest, RedirectIsNotFollowed) {
  // Location points at another RPC path, and the check below that it got no request shows the 302
  // was not followed.
  server_->Script("POST", "/api/rpc/RenewAgentCredentials",
                  {.status = 302, .headers = {{"Location", "/api/rpc/ClaimAgentPairing"}}, .body = ""});
  auto creds = client_.Renew(kBackground, "agent-1", false);
  ASSERT_FALSE(creds);
  ASSERT_NE(creds.error().As<APIError>(), nullptr);
  EXPECT_EQ(creds.error().As<APIError>()->Status, 302);
  EXPECT_EQ(server_->Requests("POST", "/api/rpc/ClaimAgentPairing").size(), 0u);
}

TEST_F(ClientTest, BadAnswersAreDecodingErrors) {
  struct Case {
    std::string name;
    std::string body;
  };
  // "array" fails the object check and the typed cases fail member reading. "too deep" is 200
  // nested arrays, and the last body is longer than kMaxAnswer, so it is cut and no longer parses.
  const Case cases[] = {
      {"not JSON", "not json"},
      {"array", "[1,2]"},
      {"wrong type", R"({"topic": 5})"},
      {"ws not object", R"({"ws": "x"})"},
      {"publish exp text", R"({"publish": {"exp": "soon"}})"},
      {"org id text", R"({"org": {"id": "seven"}})"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"over 1 MiB", R"({"label": ")" + std::string(kMaxAnswer, 'x') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_->AnswerNext({200, c.body});
    auto creds = client_.Renew(kBackground, "agent-1", false);
    ASSERT_FALSE(creds);
    // Decoding errors carry no APIError, and even a parser message that quotes the body stays
    // within the cut limit.
    EXPECT_EQ(creds.error().As<APIError>(), nullptr);
    EXPECT_TRUE(creds.error().Message().starts_with("pairing: decode")) << creds.error().Message();
    EXPECT_LE(creds.error().Message().size(), kMaxServerText + 3);
  }
}

// A server's free texts are cut where they would reach the log, the user or the settings; a
// character is never split.
TEST_F(ClientTest, LongServerTextsAreCut) {
  // "x" followed by two-byte é characters puts a continuation byte at index 256, so the cut backs
  // up to 255 bytes, giving substr(0, 255) plus "…".
  std::string label = "x";
  while (label.size() < (900 << 10)) label += "\u00e9";
  Json grant = kGrant;
  grant["label"] = label;
  // 257 ASCII bytes need no backing up, so 256 'o' plus "…" remain.
  grant["org"]["name"] = std::string(kMaxServerText + 1, 'o');
  routes_->AddCode("ABCD-EFGH", grant);
  auto creds = client_.Claim(kBackground, "ABCD-EFGH", Agent{});
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Label, label.substr(0, kMaxServerText - 1) + "\u2026");
  EXPECT_EQ(creds->Org.Name, std::string(kMaxServerText, 'o') + "\u2026");
  // Cutting the free texts leaves the bounded fields as they were.
  EXPECT_EQ(creds->Topic, "pairings/p1");
}

// Topics, addresses and tokens are kept and sent with every publish: one longer than its bound
// refuses the whole grant; one at its bound is taken.
TEST_F(ClientTest, OverlongCredentialsAreRefused) {
  struct Case {
    std::string pointer;  // into the grant
    std::string name;     // as the error names it
    std::size_t limit;
  };
  const Case cases[] = {
      {"/agent_token", "agent_token", kMaxCredentialToken},
      {"/ns", "ns", kMaxCredentialText},
      {"/topic", "topic", kMaxCredentialText},
      {"/host", "host", kMaxCredentialText},
      {"/events_url", "events_url", kMaxCredentialText},
      {"/ws/url", "ws.url", kMaxCredentialText},
      {"/ws/token", "ws.token", kMaxCredentialToken},
      {"/publish/url", "publish.url", kMaxCredentialText},
      {"/publish/jwt", "publish.jwt", kMaxCredentialToken},
      {"/publish/topic", "publish.topic", kMaxCredentialText},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is tried at its limit, which is accepted, then one byte over and at 500004 bytes.
    // The other fields keep kGrant's short values, so the error always names this field.
    for (std::size_t size : {c.limit, c.limit + 1, std::size_t{500004}}) {
      Json grant = kGrant;
      grant[Json::json_pointer(c.pointer)] = std::string(size, 'x');
      // A code can be claimed only once, so each attempt registers a new one: CODE-1000, CODE-1001
      // and so on.
      std::string code = "CODE-" + std::to_string(1000 + n++);
      routes_->AddCode(code, grant);
      auto creds = client_.Claim(kBackground, code, Agent{});
      if (size <= c.limit) {
        EXPECT_TRUE(creds) << creds.error().Message();
      } else {
        ASSERT_FALSE(creds);
        EXPECT_EQ(creds.error().Message(), "pairing: decode credentials: \"" + c.name + "\" is longer than " +
                                               std::to_string(c.limit) + " bytes");
      }
    }
  }
}

TEST_F(ClientTest, TransportFailuresAreReturned) {
  // The scripted drop means no answer reaches the client, so the error comes from the transport
  // and carries no APIError.
  server_->Script("POST", "/api/rpc/ClaimAgentPairing", {.drop = true});
  auto creds = client_.Claim(kBackground, "ABCD-EFGH", Agent{});
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().As<APIError>(), nullptr);

  auto [ctx, cancel] = base::WithCancel(kBackground);
  // The context is cancelled before the call starts, and the error must match base::Canceled().
  cancel();
  auto canceled = client_.Claim(ctx, "ABCD-EFGH", Agent{});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::Canceled())) << canceled.error().Message();
}

}  // namespace
}  // namespace sablekit::pairing
