// The fake server's WebSocket routes, its TLS listener and its event service.
#include <gtest/gtest.h>

#include <filesystem>

#include "sablekit/session/http_client.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/raw_client.h"

namespace qp_testing::fakeserver {
namespace {

using namespace std::chrono_literals;
using sablekit::base::Json;
using sablekit::session::HTTPClient;

std::unique_ptr<RawClient> connect(const FakeServer& server) {
  auto c = RawClient::Connect(server.Port(), server.CertificatePath());
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// A client whose upgrade was accepted, or null (with the test failed).
std::unique_ptr<RawClient> openSocket(const FakeServer& server, const std::string& target,
                                      const std::string& headers = "") {
  auto c = connect(server);
  if (!c) return nullptr;
  auto answer = c->Upgrade(target, headers);
  EXPECT_TRUE(answer) << answer.error().Message();
  if (!answer || answer->status != 101) {
    ADD_FAILURE() << "upgrade answered " << (answer ? answer->status : 0);
    return nullptr;
  }
  return c;
}

Json readJson(RawClient& c) {
  auto frame = c.ReadFrame(5s);
  EXPECT_TRUE(frame) << frame.error().Message();
  if (!frame) return nullptr;
  EXPECT_EQ(frame->opcode, 1);
  return Json::parse(frame->payload, nullptr, false);
}

TEST(FakeServerTls, ServesHttpsWithATrustableCertificate) {
  auto server = FakeServer::Start({.tls = true}).value();
  EXPECT_EQ(server->Origin(), "https://127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(server->SocketOrigin(), "wss://127.0.0.1:" + std::to_string(server->Port()));
  std::filesystem::path cert = server->CertificatePath();
  ASSERT_TRUE(std::filesystem::exists(cert));
  EXPECT_EQ(std::filesystem::status(cert.parent_path()).permissions(), std::filesystem::perms::owner_all);
  server->Update([](Model& m) { m.me = Json{{"name", "Ada"}}; });

  auto client = connect(*server);  // verifies the chain and the name 127.0.0.1
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = client->ReadResponse(5s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(Json::parse(answer->body)["name"], "Ada");

  // Another server's certificate is not this one's.
  auto other = FakeServer::Start({.tls = true}).value();
  EXPECT_FALSE(RawClient::Connect(server->Port(), other->CertificatePath()));
  // Verification fails against the system's trust store, so a plain client cannot be fooled either.
  EXPECT_FALSE(HTTPClient(10s).Do(sablekit::base::Context::Background(), {.URL = server->Origin() + "/api/me"}));

  server.reset();
  EXPECT_FALSE(std::filesystem::exists(cert.parent_path()));
  EXPECT_EQ(FakeServer::Start()->get()->CertificatePath(), "");
}

TEST(FakeServerSockets, ScriptedSocketsOverTcpAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = FakeServer::Start({.tls = tls}).value();
    std::vector<std::string> seen;
    server->WebSocket("/ws/{id}", {.subprotocol = "chat", .on_message = [&](Socket& s, const std::string& m) {
                                     seen.push_back(m);
                                     if (m == "echo") s.Send("echo back");
                                   }});
    auto client = openSocket(*server, "/ws/7?x=1", "X-Probe: yes\r\nSec-WebSocket-Protocol: other, chat\r\n");
    ASSERT_TRUE(client);
    ASSERT_TRUE(server->WaitForSockets(1));
    auto socket = server->Sockets()[0];
    EXPECT_TRUE(socket->Open());
    EXPECT_EQ(socket->Upgrade().Header("X-Probe"), "yes");
    EXPECT_EQ(socket->Upgrade().target, "/ws/7?x=1");
    auto log = server->Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].websocket);
    EXPECT_EQ(log[0].connection, socket->Upgrade().connection);

    ASSERT_TRUE(client->SendText("hello"));
    ASSERT_TRUE(client->SendText("echo"));
    ASSERT_TRUE(socket->WaitForReceived(2));
    EXPECT_EQ(socket->Received(), (std::vector<std::string>{"hello", "echo"}));
    auto echoed = client->ReadFrame(5s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, "echo back");

    EXPECT_TRUE(socket->Send(std::string(70000, 'z')));
    auto big = client->ReadFrame(5s);
    ASSERT_TRUE(big) << big.error().Message();
    EXPECT_EQ(big->payload.size(), 70000u);

    socket->Close(4401, "token expired");
    auto close = client->ReadFrame(5s);
    ASSERT_TRUE(close) << close.error().Message();
    EXPECT_EQ(close->CloseCode(), 4401);
    EXPECT_EQ(close->payload.substr(2), "token expired");
    ASSERT_TRUE(client->SendClose(4401));
    EXPECT_TRUE(socket->WaitForClose());
    EXPECT_FALSE(socket->Send("late"));
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "echo"}));
  }
}

TEST(FakeServerSockets, ClientCloseDropAndRefusal) {
  auto server = FakeServer::Start().value();
  server->WebSocket("/ws", {});

  auto closing = openSocket(*server, "/ws");
  ASSERT_TRUE(closing);
  ASSERT_TRUE(server->WaitForSockets(1));
  ASSERT_TRUE(closing->SendClose(1001));
  EXPECT_TRUE(server->Sockets()[0]->WaitForClose());
  EXPECT_EQ(server->Sockets()[0]->CloseCode(), 1001);

  auto dropped = openSocket(*server, "/ws");
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(server->WaitForSockets(2));
  server->Sockets()[1]->Drop();
  EXPECT_TRUE(dropped->ClosedWithin(5s));
  EXPECT_TRUE(server->Sockets()[1]->WaitForClose());
  EXPECT_EQ(server->Sockets()[1]->CloseCode(), 0);

  server->Script("GET", "/ws", {.status = 401, .body = R"({"message":"no"})", .times = 1});
  auto refused = connect(*server);
  ASSERT_TRUE(refused);
  auto answer = refused->Upgrade("/ws");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(server->Sockets().size(), 2u);

  auto plain = connect(*server);
  ASSERT_TRUE(plain->Send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(plain->ReadResponse(5s)->status, 426);
}

TEST(EventService, SubscribeAndPublishOverTheSocket) {
  auto server = FakeServer::Start().value();
  auto& events = server->Events();
  events.Forbid("secret");
  auto agent = openSocket(*server, EventService::kSocketPath, "Sec-WebSocket-Protocol: vtm, tok\r\n");
  ASSERT_TRUE(agent);

  struct Case {
    std::string name;
    std::string frame;
    Json ack;
  } cases[] = {
      {"subscribe", R"({"id":1,"sub":["pair/req"]})", {{"id", 1}, {"ok", true}, {"error", ""}, {"delivered", 0}}},
      {"publish with no listener",
       R"({"id":2,"pub":{"topic":"pair","message":{"kind":"ack"}}})",
       {{"id", 2}, {"ok", true}, {"error", ""}, {"delivered", 0}}},
      {"forbidden subscription",
       R"({"id":3,"sub":["secret"]})",
       {{"id", 3}, {"ok", false}, {"error", "forbidden"}, {"delivered", 0}}},
      {"forbidden publish",
       R"({"id":4,"pub":{"topic":"secret","message":1}})",
       {{"id", 4}, {"ok", false}, {"error", "forbidden"}, {"delivered", 0}}},
      {"unknown request",
       R"({"id":5,"what":1})",
       {{"id", 5}, {"ok", false}, {"error", "bad request"}, {"delivered", 0}}},
      {"publish without topic",
       R"({"id":6,"pub":{"message":1}})",
       {{"id", 6}, {"ok", false}, {"error", "bad request"}, {"delivered", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(agent->SendText(c.frame));
    EXPECT_EQ(readJson(*agent), c.ack);
  }
  // Not JSON, or no id: nothing comes back; the keep-alive gets its answer.
  ASSERT_TRUE(agent->SendText("{oops"));
  ASSERT_TRUE(agent->SendText(R"({"sub":["x"]})"));
  ASSERT_TRUE(agent->SendText("ping"));
  auto pong = agent->ReadFrame(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "pong");

  // The peer's request reaches the subscribed agent; the agent's reply reaches a listener.
  EXPECT_EQ(events.Publish("pair/req", Json{{"id", "r1"}, {"method", "Hello"}}), 1);
  EXPECT_EQ(readJson(*agent), (Json{{"topic", "pair/req"}, {"message", {{"id", "r1"}, {"method", "Hello"}}}}));
  events.Listen("pair");
  ASSERT_TRUE(agent->SendText(R"({"id":7,"pub":{"topic":"pair","message":"{\"id\":\"r1\"}"}})"));
  EXPECT_EQ(readJson(*agent), (Json{{"id", 7}, {"ok", true}, {"error", ""}, {"delivered", 1}}));
  auto published = events.Published("pair");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].message, "{\"id\":\"r1\"}");
  EXPECT_EQ(published[1].via, "socket");
  EXPECT_EQ(published[1].delivered, 1);

  EXPECT_EQ(events.Subscribers("pair/req"), 1);
  ASSERT_TRUE(agent->SendClose(1000));
  ASSERT_TRUE(server->Sockets()[0]->WaitForClose());
  EXPECT_EQ(events.Subscribers("pair/req"), 0);
  EXPECT_EQ(events.Publish("pair/req", 1), 0);
}

TEST(EventService, SocketTokensAreChecked) {
  auto server = FakeServer::Start({.tls = true}).value();
  server->Events().SetSocketTokens({"good"});
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    bool accepted;
  } cases[] = {
      {"token as subprotocol", "/events", "Sec-WebSocket-Protocol: vtm, good\r\n", true},
      {"token in the query", "/events?token=good", "", true},
      {"wrong token", "/events", "Sec-WebSocket-Protocol: vtm, bad\r\n", false},
      {"no token", "/events", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(*server);
    ASSERT_TRUE(client);
    auto answer = client->Upgrade(c.target, c.headers);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 101);
    if (!c.headers.empty()) {
      EXPECT_EQ(answer->Header("Sec-WebSocket-Protocol"), "vtm");
    }
    ASSERT_TRUE(client->SendText("ping"));
    auto frame = client->ReadFrame(5s);
    ASSERT_TRUE(frame);
    if (c.accepted) {
      EXPECT_EQ(frame->payload, "pong");
    } else {
      EXPECT_EQ(frame->CloseCode(), 4401);
    }
  }
}

TEST(EventService, PublishPostsAndEventStreams) {
  auto server = FakeServer::Start().value();
  auto& events = server->Events();
  auto post = [&](const std::string& body, const sablekit::session::HTTPHeaders& headers = {}) {
    auto r = HTTPClient(10s).Do(
        sablekit::base::Context::Background(),
        {.Method = "POST", .URL = server->Origin() + EventService::kPublishPath, .Headers = headers, .Body = body});
    EXPECT_TRUE(r);
    return r ? *r : sablekit::session::HTTPResponse{};
  };

  auto stream = connect(*server);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send("GET /events/stream?topic=pair%2Freq HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(events.WaitForSubscribers("pair/req", 1));
  auto answer = post(R"({"topic":"pair/req","message":{"id":"r2","method":"Scan"}})");
  EXPECT_EQ(answer.StatusCode, 200);
  EXPECT_EQ(Json::parse(answer.Body), (Json{{"delivered", 1}}));
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       got.find("\n\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    got += stream->ReadFor(50ms);
  }
  EXPECT_NE(got.find(R"(data: {"message":{"id":"r2","method":"Scan"},"topic":"pair/req"})"
                     "\n\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(events.Published("pair/req")[0].via, "http");

  events.SetPublishTokens({"jwt-1"});
  EXPECT_EQ(post(R"({"topic":"t","message":1})").StatusCode, 401);
  EXPECT_EQ(post(R"({"topic":"t","message":1})", {{"Authorization", "jwt-1"}}).StatusCode, 200);
  EXPECT_EQ(post(R"({"message":1})", {{"Authorization", "jwt-1"}}).StatusCode, 400);
  events.Forbid("t");
  EXPECT_EQ(post(R"({"topic":"t","message":1})", {{"Authorization", "jwt-1"}}).StatusCode, 403);

  // A stream whose client left stops counting as a subscriber.
  stream.reset();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       events.Subscribers("pair/req") != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(events.Subscribers("pair/req"), 0);
}

TEST(EventService, ServerStopsWithStreamsAndSocketsOpen) {
  auto server = FakeServer::Start({.tls = true}).value();
  auto stream = connect(*server);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send("GET /events/stream?topic=a HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto socket = openSocket(*server, "/events");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(server->Events().WaitForSubscribers("a", 1));
  ASSERT_TRUE(server->WaitForSockets(1));
  auto held = server->Sockets()[0];
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(held->Send("after the end"));
}

}  // namespace
}  // namespace qp_testing::fakeserver
