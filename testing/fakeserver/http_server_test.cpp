// The fake server as an HTTP server: faults of the protocol layer, read time-outs, the request
// log's bounds, HEAD, streamed answers and the Vantorium routes' input checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "sablekit/session/http_client.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/raw_client.h"

namespace qp_testing::fakeserver {
namespace {

using namespace std::chrono_literals;
using sablekit::base::Json;
using sablekit::session::HTTPClient;
using sablekit::session::HTTPRequest;
using sablekit::session::HTTPResponse;

HTTPResponse send(const std::string& origin, HTTPRequest request) {
  request.URL = origin + request.URL;
  auto r = HTTPClient(10s).Do(sablekit::base::Context::Background(), request);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : HTTPResponse{};
}

std::unique_ptr<RawClient> connect(const FakeServer& server) {
  auto c = RawClient::Connect(server.Port(), server.CertificatePath());
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(HttpServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
  auto server = FakeServer::Start().value();
  const std::uint16_t port = server->Port();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // One descriptor for the client; the connection is then queued by the system, but the server
  // has none left to take it with.
  if (!fillers.empty()) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  auto starved = RawClient::Connect(port);
  // The server's accept fails meanwhile; it has no clock to advance, so give it real time.
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(fillers.empty());
  ASSERT_TRUE(starved) << starved.error().Message();

  ASSERT_TRUE((*starved)->Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = (*starved)->ReadResponse(5s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 404);
}

TEST(HttpServer, SilentClientsAreDisconnected) {
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a header", "POST /api/documents HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST /api/documents HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"name\":"},
      {"idle after an answer", "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (bool tls : {false, true}) {
    auto server = FakeServer::Start({.tls = tls, .header_timeout = 200ms, .body_timeout = 200ms}).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " (TLS)" : ""));
      auto client = RawClient::Connect(server->Port(), server->CertificatePath());
      // A loaded machine may take longer than the header time-out to finish the handshake: the
      // server cutting it off, with the certificate found good, is the disconnection looked for.
      if (!client && tls && client.error().Message().ends_with("(verify: ok)")) continue;
      ASSERT_TRUE(client) << client.error().Message();
      // The same for a send the server already refused.
      if (!c.sent.empty()) (void)(*client)->Send(c.sent);
      // Without read time-outs the connection is held forever.
      EXPECT_TRUE((*client)->ClosedWithin(5s));
    }
    EXPECT_TRUE(server->Requests("POST", "/api/documents").empty());
  }
}

TEST(HttpServer, ProtocolFaultsAreAnsweredThenClosed) {
  auto server = FakeServer::Start({.max_body = 1000, .max_header = 2000}).value();
  struct Case {
    std::string name;
    std::string sent;
    int status;
  } cases[] = {
      {"malformed request line", "GET / HTTP/9.Z\r\n\r\n", 400},
      {"malformed header", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"bad chunk size", "POST /api/documents HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"declared body too large", "POST /api/documents HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"announced body too large",
       "POST /api/documents HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n", 413},
      {"chunked body too large",
       "POST /api/documents HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') +
           "\r\n",
       413},
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(*server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.sent));
    auto answer = client->ReadResponse(5s);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client->ClosedWithin(5s));
  }
  EXPECT_TRUE(server->Requests().empty());
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  auto server = FakeServer::Start().value();
  auto client = connect(*server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client->Send("POST /api/documents HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = client->ReadResponse(5s);
  ASSERT_TRUE(go_on) << go_on.error().Message();
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(client->Send("{}"));
  EXPECT_EQ(client->ReadResponse(5s)->status, 200);
}

TEST(HttpServer, LongBodiesAreLoggedAsSizeAndDigest) {
  auto server = FakeServer::Start({.log_body_limit = 1000}).value();
  std::size_t seen = 0;
  server->Route("POST", "/upload", [&](const Request& r, const Params&) {
    seen = r.body.size();
    return Response{};
  });
  std::string small(1000, 's');
  std::string large(1001, 'l');
  EXPECT_EQ(send(server->Origin(), {.Method = "POST", .URL = "/upload", .Body = small}).StatusCode, 200);
  EXPECT_EQ(send(server->Origin(), {.Method = "POST", .URL = "/upload", .Body = large}).StatusCode, 200);
  EXPECT_EQ(seen, large.size());  // the route still gets all of it

  auto log = server->Requests("POST", "/upload");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, small);
  EXPECT_EQ(log[0].body_size, small.size());
  EXPECT_EQ(log[0].body_sha256, Sha256Hex(small));
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[1].body_size, large.size());
  EXPECT_EQ(log[1].body_sha256, Sha256Hex(large));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HttpServer, HeadAnswersCarryNoBody) {
  auto server = FakeServer::Start().value();
  server->Route("GET", "/doc", [](const Request&, const Params&) { return Response{200, {}, "hello"}; });
  server->Route("GET", "/live", [](const Request&, const Params&) {
    return Response{.stream = [](StreamWriter& w) { w.Write("never sent to HEAD"); }};
  });
  auto client = connect(*server);
  ASSERT_TRUE(client);
  // On one kept-alive connection a body after the HEAD answer would be read as the next answer.
  ASSERT_TRUE(client->Send("HEAD /doc HTTP/1.1\r\nHost: h\r\n\r\nGET /doc HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = client->ReadResponse(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  auto get = client->ReadResponse(5s);
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");

  auto streamed = connect(*server);
  ASSERT_TRUE(streamed);
  ASSERT_TRUE(streamed->Send("HEAD /live HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto live = streamed->ReadResponse(5s, true);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed->ReadFor(300ms), "");
}

TEST(HttpServer, StreamsAnswersInChunks) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = FakeServer::Start({.tls = tls}).value();
    server->Route("GET", "/feed", [](const Request&, const Params&) {
      return Response{201, {{"Content-Type", "text/event-stream"}}, "", [](StreamWriter& w) {
                        for (const char* part : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) w.Write(part);
                      }};
    });
    auto client = connect(*server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send("GET /feed HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = client->ReadResponse(5s);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(answer->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(answer->body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
    if (!tls) {
      EXPECT_EQ(send(server->Origin(), {.URL = "/feed"}).Body, answer->body);
    }
  }
}

TEST(HttpServer, StreamsEndWhenThePeerGoesOrTheServerStops) {
  auto server = FakeServer::Start().value();
  std::atomic<int> running = 0;
  std::promise<void> first_written;
  std::atomic<bool> announced = false;
  server->Route("GET", "/ticks", [&](const Request&, const Params&) {
    return Response{.stream = [&](StreamWriter& w) {
      ++running;
      while (w.Write("tick\n")) {
        if (!announced.exchange(true)) first_written.set_value();
        std::this_thread::sleep_for(5ms);
      }
      --running;
    }};
  });

  auto gone = connect(*server);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Send("GET /ticks HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(first_written.get_future().wait_for(10s), std::future_status::ready);
  gone.reset();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (running != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 0) << "the stream went on writing to a closed connection";

  auto held = connect(*server);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Send("GET /ticks HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(server->WaitForRequests(2));
  until = std::chrono::steady_clock::now() + 10s;
  while (running != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(running, 0);
}

TEST(VantoriumRoutes, BadListingCursorsAreRefused) {
  auto server = FakeServer::Start().value();
  server->Update([](Model& m) {
    m.stores = {Json{{"id", 1}}, Json{{"id", 2}}, Json{{"id", 3}}};
    m.page_size = 2;
  });
  struct Case {
    std::string cursor;
    int status;
    std::size_t items;
  } cases[] = {
      {"", 200, 2},
      {"2", 200, 1},
      {"3", 200, 0},
      {"abc", 400, 0},
      {"-1", 400, 0},
      {"1x", 400, 0},
      {"4", 400, 0},
      {"18446744073709551615", 400, 0},
      {"99999999999999999999999", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto got = send(server->Origin(), {.URL = "/api/stores?cursor=" + c.cursor});
    EXPECT_EQ(got.StatusCode, c.status);
    auto body = Json::parse(got.Body);
    if (c.status == 200) {
      EXPECT_EQ(body["result"].size(), c.items);
    } else {
      EXPECT_EQ(body["message"], "bad cursor");
    }
  }
}

TEST(VantoriumRoutes, BadFoldersAreRefusedWithoutTakingAnId) {
  auto server = FakeServer::Start().value();
  for (const char* body : {R"({"name":"A","parent":"7"})", R"({"name":"A","code":5})", R"({"name":3})",
                           R"({"name":"A","parent":1.5})", R"([])", R"(not json)"}) {
    SCOPED_TRACE(body);
    auto got = send(server->Origin(), {.Method = "POST", .URL = "/api/folders", .Body = body});
    EXPECT_EQ(got.StatusCode, 400);
    EXPECT_TRUE(Json::parse(got.Body)["message"].is_string());
  }
  auto made = send(server->Origin(), {.Method = "POST", .URL = "/api/folders", .Body = R"({"name":"A","parent":7})"});
  EXPECT_EQ(made.StatusCode, 200);
  EXPECT_EQ(Json::parse(made.Body), (Json{{"id", 1000}, {"name", "A"}, {"code", ""}, {"parent", 7}}));
}

}  // namespace
}  // namespace qp_testing::fakeserver
