/*
 * Tests Session's address checks, its origin reduction and its call routine against a local fake
 * server, and then the HTTPClient beneath them. Each SessionTest starts a fresh server whose model
 * holds the token and organisation the Session sends. It then drives Call or CallText and checks
 * what the server recorded: request line, headers, body and connection. Failure cases pin exact
 * messages, HTTPError details, the cancellation and deadline kinds, and the debug ring lines a
 * call writes. They also check that the token shows up in no message and no ring line.
 */
#include "sablekit/session/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "sablekit/debuglog/debuglog.h"
#include "testing/fakeserver/fake_server.h"

namespace sablekit::session {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fake = qp_testing::fakeserver;

// Distinctive enough that a find() for it in any error message or ring line is a dependable check
// that it was not written there.
constexpr const char* kToken = "tok-5ecret-77";

// The ring's lines that mention this endpoint.
std::vector<std::string> ringLines(std::string_view endpoint) {
  std::vector<std::string> out;
  for (auto& line : debuglog::Recent(500)) {
    std::string key = " endpoint=" + std::string(endpoint);
    auto at = line.find(key);
    // The test after the key is what rules out longer endpoints that merely start with the same
    // text; equality with line.size() covers a key that ends the line.
    if (at != std::string::npos && (at + key.size() == line.size() || line[at + key.size()] == ' ')) {
      out.push_back(line);
    }
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fake::FakeServer::Start().value();
    // The server's model gets the same token and organisation that the Session built below sends.
    server->Update([](fake::Model& m) {
      m.token = kToken;
      m.org_id = "org-1";
    });
    // BaseURL is the bare server origin and Clock stays null, so these calls time out on the real
    // clock.
    session = Session{server->Origin(), kToken, "org-1", "Quillpost/0.1.0 (linux/amd64)"};
  }

  std::unique_ptr<fake::FakeServer> server;
  Session session;
  base::Context ctx = base::Context::Background();
};

TEST(SessionValidate, Origins) {
  struct Case {
    std::string url;
    std::string token = "t", org = "o";
    std::string want;  // "" when valid
  } cases[] = {
      {"https://vantorium.example", "t", "o", ""},
      {"https://vantorium.example:8443/", "t", "o", ""},
      {"http://localhost:8080", "t", "o", ""},
      {"http://127.0.0.1", "t", "o", ""},
      {"http://[::1]:9/", "t", "o", ""},
      {"https://vantorium.example/api", "t", "o", "session URL must be an HTTP(S) origin"},
      {"https://vantorium.example/?x=1", "t", "o", "session URL must be an HTTP(S) origin"},
      {"https://vantorium.example#top", "t", "o", "session URL must be an HTTP(S) origin"},
      {"https://user:pw@vantorium.example", "t", "o", "session URL must be an HTTP(S) origin"},
      {"not a url", "t", "o", "session URL must be an HTTP(S) origin"},
      {"", "t", "o", "session URL must be an HTTP(S) origin"},
      {"http://vantorium.example", "t", "o", "session URL requires HTTPS (except loopback development)"},
      {"http://LOCALHOST:8080", "t", "o", "session URL requires HTTPS (except loopback development)"},
      {"ftp://localhost", "t", "o", "session URL requires HTTPS (except loopback development)"},
      {"https://vantorium.example", "", "o", "session requires token and organization"},
      {"https://vantorium.example", "t", "", "session requires token and organization"},
  };
  for (const auto& c : cases) {
    auto r = Session{c.url, c.token, c.org, "ua"}.Validate();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.url;
  }
}

// Scheme and host are lower-cased, and path, query and fragment are dropped. A port goes only when
// it is its own scheme's default, so ":443" is dropped from https but kept on http. IPv6 brackets
// stay while their hex is lower-cased. A non-http(s) scheme, user info or unparsable text gives
// "".
TEST(SessionOrigin, Reduces) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://Vantorium.Example/app/x?q=1#f", "https://vantorium.example"},
      {"https://vantorium.example:443/", "https://vantorium.example"},
      {"http://vantorium.example:80", "http://vantorium.example"},
      {"http://vantorium.example:443", "http://vantorium.example:443"},
      {"https://vantorium.example:8443", "https://vantorium.example:8443"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"ftp://vantorium.example", ""},
      {"https://user:pw@vantorium.example", ""},
      {"no address", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin(c.in), c.want) << c.in;
}

// A BaseURL with no, one or three trailing slashes must give the same target
// "/api/docTypes?limit=999", with the query passed through as given. Content-Type is
// application/json even on a GET with an empty body.
TEST_F(SessionTest, RequestLineHeadersAndBody) {
  Json got;
  for (std::string base : {server->Origin(), server->Origin() + "/", server->Origin() + "///"}) {
    Session s = session;
    s.BaseURL = base;
    ASSERT_TRUE(s.Call(ctx, "GET", "docTypes?limit=999", nullptr, &got)) << base;
  }
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/docTypes?limit=999");
    EXPECT_EQ(r.Header("Authorization"), kToken);
    EXPECT_EQ(r.Header("X-Org-ID"), "org-1");
    EXPECT_EQ(r.Header("User-Agent"), "Quillpost/0.1.0 (linux/amd64)");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(got["result"], Json::array());

  server->ClearRequests();
  // The server parses the posted body back for comparison, and the decoded answer must carry "<"
  // and ">" through unchanged.
  base::OrderedJson body{{"name", "Inbox <new>"}};
  Json folder;
  ASSERT_TRUE(session.Call(ctx, "POST", "folders", &body, &folder));
  auto posts = server->Requests("POST", "/api/folders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body), body);
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(folder["name"], "Inbox <new>");
}

// The message and HTTPError::Path hold the path exactly as passed to Call, percent escapes and
// query included, not the full URL.
TEST_F(SessionTest, StatusOutside2xxIsHTTPError) {
  server->Script("GET", "/api/documents", {.status = 404, .body = R"({"message":"nope"})"});
  auto r = session.Call(ctx, "GET", "documents?filter=name%3As%3Ax", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Vantorium documents?filter=name%3As%3Ax: HTTP 404");
  auto* detail = r.error().As<HTTPError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->StatusCode, 404);
  EXPECT_EQ(detail->Path, "documents?filter=name%3As%3Ax");
}

// A 302 is an HTTPError like any non-2xx answer; exactly one request reaches the server, so
// Location is never visited.
TEST_F(SessionTest, RedirectIsNotFollowed) {
  server->Script("GET", "/api/me", {.status = 302, .headers = {{"Location", "/api/elsewhere"}}});
  Json got;
  auto r = session.Call(ctx, "GET", "me", nullptr, &got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Vantorium me: HTTP 302");
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_TRUE(server->Requests("GET", "/api/elsewhere").empty());
}

// Call reads at most kMaxAnswer bytes and decodes the first JSON value in them, ignoring what
// follows. Padding beyond the limit after a complete value is fine. The quoted string is
// kMaxAnswer + 2 bytes, so its closing quote lies past the limit and the call fails.
TEST_F(SessionTest, AnswerBodies) {
  const std::string padding(kMaxAnswer + 1024, ' ');
  const std::string long_text = "\"" + std::string(kMaxAnswer, 'x') + "\"";
  struct Case {
    std::string name;
    std::string body;
    bool want_ok;
    Json want = nullptr;
  } cases[] = {
      {"one value", R"({"a":1})", true, Json{{"a", 1}}},
      {"trailing garbage after one value", R"({"a":1} trailing {garbage)", true, Json{{"a", 1}}},
      {"value within the limit, then more", R"({"a":2})" + padding, true, Json{{"a", 2}}},
      {"value that does not end within the limit", long_text, false},
      {"empty", "", false},
      {"not JSON", "<html>", false},
      // Nesting this deep overflowed the stack before it was refused.
      {"nested 200 KB deep", std::string(200 * 1024, '[') + std::string(200 * 1024, ']'), false},
  };
  for (const auto& c : cases) {
    server->ClearFaults();
    server->Script("GET", "/api/me", {.body = c.body});
    Json got;
    auto r = session.Call(ctx, "GET", "me", nullptr, &got);
    EXPECT_EQ(r.has_value(), c.want_ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (c.want_ok && r) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Without a result holder the body is not decoded.
  server->ClearFaults();
  server->Script("GET", "/api/me", {.body = ""});
  EXPECT_TRUE(session.Call(ctx, "GET", "me", nullptr, nullptr));
}

// The answer as the server wrote it: key order and spacing kept; a status outside 2xx is the same
// HTTPError as for Call.
TEST_F(SessionTest, CallTextKeepsTheAnswerVerbatim) {
  // Each scripted answer is set for one request (.times = 1), so the 422 set below serves the
  // second call.
  server->Script("POST", "/api/files", {.body = R"({"z":1, "a":[2]})", .times = 1});
  base::OrderedJson body{{"name", "x"}};
  auto text = session.CallText(ctx, "POST", "files", &body, 5s);
  ASSERT_TRUE(text) << text.error().Message();
  // The space after the comma and the z-before-a key order survive, which decoding and re-encoding
  // need not keep.
  EXPECT_EQ(*text, R"({"z":1, "a":[2]})");
  // The request body is the OrderedJson written compactly, with no spaces.
  EXPECT_EQ(server->Requests("POST", "/api/files").back().body, R"({"name":"x"})");
  server->Script("POST", "/api/files", {.status = 422, .body = "{}", .times = 1});
  auto refused = session.CallText(ctx, "POST", "files", &body, 5s);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(refused.error().As<HTTPError>()->StatusCode, 422);
}

// Call runs on its own thread against an answer that never comes. WaitForRequests ensures the
// request reached the server before cancel, so the measured time runs from cancel to return. The
// ring then holds exactly a send line and a receive line with status 0. The query "?x=1" is absent
// from the ring's endpoint, or ringLines would not match it.
TEST_F(SessionTest, CancellingAHangingCallReturnsPromptly) {
  server->Script("GET", "/api/hang-cancel", {.status = 200, .body = "{}", .hang = true});
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  base::Result<void> r;
  std::chrono::steady_clock::duration took{};
  {
    std::jthread caller([&] { r = session.Call(call_ctx, "GET", "hang-cancel?x=1", nullptr, nullptr); });
    ASSERT_TRUE(server->WaitForRequests(1));
    auto start = std::chrono::steady_clock::now();
    cancel();
    caller.join();
    took = std::chrono::steady_clock::now() - start;
  }
  // The hung request is released only after the caller returned, so its return is owed to
  // cancellation alone.
  server->ReleaseHangs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
  // Well under the client's one-second poll interval: the cancellation wakes the transfer.
  EXPECT_LT(took, 800ms);
  auto lines = ringLines("hang-cancel");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG API send id="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG API receive id="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" method=GET endpoint=hang-cancel status=0 success=false elapsed_ms="), std::string::npos)
      << lines[1];
}

// With a FakeClock as the session clock, 1 ms short of kCallTimeout must leave the call pending,
// and the last 1 ms ends it. The message's 15000 ms and the ring's elapsed_ms=15000 are measured
// on the fake clock, not in real time.
TEST_F(SessionTest, TimeOutOnTheSessionClock) {
  base::FakeClock clock;
  session.Clock = &clock;
  server->Script("GET", "/api/hang-timeout", {.status = 200, .body = "{}", .hang = true});
  base::Result<void> r;
  std::atomic<bool> returned{false};
  {
    std::jthread caller([&] {
      r = session.Call(ctx, "GET", "hang-timeout", nullptr, nullptr);
      returned = true;
    });
    ASSERT_TRUE(server->WaitForRequests(1));
    // Advancing before the call has set its timer would move the clock past a deadline not yet
    // set.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kCallTimeout - 1ms);
    EXPECT_FALSE(returned.load());
    clock.Advance(1ms);
  }
  server->ReleaseHangs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("time-out of 15000 ms exceeded"), std::string::npos) << r.error().Message();
  auto lines = ringLines("hang-timeout");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("status=0 success=false elapsed_ms=15000"), std::string::npos) << lines[1];
}

// A transport failure carries no HTTPError; its message starts with the method and the full URL,
// followed by the cause.
TEST_F(SessionTest, DroppedConnectionIsATransportError) {
  server->Script("GET", "/api/me", {.drop = true});
  auto r = session.Call(ctx, "GET", "me", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<HTTPError>(), nullptr);
  EXPECT_TRUE(r.error().Message().starts_with("GET " + server->Origin() + "/api/me: ")) << r.error().Message();
}

// Each case puts CR, LF, NUL or DEL into one header value. The call must fail naming a control
// character, without echoing the token, and no request may reach the server. The four-argument
// string keeps the NUL, which a plain literal would end at.
TEST_F(SessionTest, ControlCharactersInHeadersFailBeforeSending) {
  struct Case {
    std::string token, org, agent;
  } cases[] = {
      {std::string(kToken) + "\r\nX-Injected: 1", "org-1", "ua"},
      {kToken, "org-1\n", "ua"},
      {kToken, "org-1", std::string("ua\0x", 4)},
      {kToken, "org-1", "ua\x7f"},
  };
  for (const auto& c : cases) {
    Session s{server->Origin(), c.token, c.org, c.agent};
    auto r = s.Call(ctx, "GET", "me", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("control character"), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find(kToken), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(server->Requests().empty());
}

// Covers three failing paths: a 500 answer, a dropped connection, and an unreachable port 1 on
// loopback.
TEST_F(SessionTest, TokenAppearsInNoErrorOrRingLine) {
  server->Script("GET", "/api/documents", {.status = 500});
  server->Script("GET", "/api/me", {.drop = true});
  std::vector<base::Error> errors;
  for (auto path : {"documents?filter=x", "me"}) {
    auto r = session.Call(ctx, "GET", path, nullptr, nullptr);
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  }
  Session unreachable = session;
  unreachable.BaseURL = "http://127.0.0.1:1";
  errors.push_back(unreachable.Call(ctx, "GET", "me", nullptr, nullptr).error());
  for (const auto& e : errors) EXPECT_EQ(e.Message().find(kToken), std::string::npos) << e.Message();
  for (const auto& line : debuglog::Recent(500)) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// 8 threads times 10 calls must give 80 successes on one shared Session with no lock around Call.
// The three calls made one after another afterwards show connection reuse: the first and third
// carry the same connection.
TEST_F(SessionTest, ManyThreadsShareConnections) {
  server->Update([](fake::Model& m) { m.me = Json{{"name", "Ada"}}; });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Json me;
          if (session.Call(ctx, "GET", "me", nullptr, &me) && me["name"] == "Ada") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);

  // One after another, the calls take the same connection.
  server->ClearRequests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.Call(ctx, "GET", "me", nullptr, nullptr));
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[2].connection);
}

// Do refuses any scheme other than http and https.
TEST(HTTPClientTest, OnlyHttpAndHttps) {
  HTTPClient client(5s);
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto r = client.Do(base::Context::Background(), HTTPRequest{.URL = url});
    EXPECT_FALSE(r) << url;
  }
}

// A warm-up GET leaves a connection, and the server drops the next POST or PUT on it. The POST
// fails having been sent once. The PUT is sent again, succeeds, and both copies carry the same
// body. HTTPClient adds no Content-Type of its own, so the one seen on Session calls comes from
// Session.
TEST(HTTPClientTest, OnlyIdempotentRequestsAreSentAgainAfterADroppedConnection) {
  auto server = fake::FakeServer::Start().value();
  server->Route("POST", "/things", [](const fake::Request&, const fake::Params&) { return fake::JsonResponse({}); });
  server->Route("PUT", "/things", [](const fake::Request&, const fake::Params&) { return fake::JsonResponse({}); });
  HTTPClient client(5s);
  auto ctx = base::Context::Background();
  for (std::string method : {"POST", "PUT"}) {
    server->ClearRequests();
    // A first call leaves a connection to reuse; the server then drops the next request on it.
    ASSERT_TRUE(client.Do(ctx, HTTPRequest{.URL = server->Origin() + "/things?warm"}));
    server->Script(method, "/things", {.drop = true, .times = 1});
    auto r = client.Do(ctx, HTTPRequest{.Method = method, .URL = server->Origin() + "/things", .Body = "{\"n\":1}"});
    auto sent = server->Requests(method, "/things");
    if (method == "POST") {
      EXPECT_FALSE(r);
      ASSERT_EQ(sent.size(), 1u);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].body, "{\"n\":1}");
    }
    EXPECT_EQ(sent[0].body, "{\"n\":1}");
    EXPECT_EQ(sent[0].Header("Content-Type"), "");
  }
}

// With http_proxy set, the request goes to the proxy, which routes on the absolute URL and sees
// the target host in Host. no_proxy and NO_PROXY are unset so that neither can exempt the host,
// and the variable is removed after the call.
TEST(HTTPClientTest, ProxyFromTheEnvironment) {
  auto proxy = fake::FakeServer::Start().value();
  proxy->Route("GET", "http://vantorium.invalid/api/me", [](const fake::Request&, const fake::Params&) {
    return fake::JsonResponse({{"via", "proxy"}});
  });
  ::setenv("http_proxy", proxy->Origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = HTTPClient(5s).Do(base::Context::Background(), HTTPRequest{.URL = "http://vantorium.invalid/api/me"});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Json::parse(r->Body)["via"], "proxy");
  ASSERT_EQ(proxy->Requests().size(), 1u);
  EXPECT_EQ(proxy->Requests()[0].Header("Host"), "vantorium.invalid");
}

// The 301 is fetched with a 60 s client, so a slow machine cannot fail it. The redirect comes back
// as the answer, and the header lookup "location" finds the server's "Location". The time-out
// message names the URL without its query "?sig=abc".
TEST(HTTPClientTest, RedirectAnswerIsHandedBackAndRealTimeOutEndsAHang) {
  auto server = fake::FakeServer::Start().value();
  server->Script("GET", "/moved", {.status = 301, .headers = {{"Location", "/target"}}, .body = "gone"});
  server->Script("GET", "/hang", {.status = 200, .hang = true});
  // Only the hang is up against the 300 ms limit: a loaded machine may take longer for an answer.
  HTTPClient client(300ms);
  auto moved = HTTPClient(60s).Do(base::Context::Background(), HTTPRequest{.URL = server->Origin() + "/moved"});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->StatusCode, 301);
  EXPECT_EQ(moved->Header("location"), "/target");
  EXPECT_EQ(moved->Body, "gone");
  EXPECT_TRUE(server->Requests("GET", "/target").empty());

  auto hung = client.Do(base::Context::Background(), HTTPRequest{.URL = server->Origin() + "/hang?sig=abc"});
  server->ReleaseHangs();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(base::DeadlineExceeded()));
  EXPECT_EQ(hung.error().Message(), "GET " + server->Origin() + "/hang: time-out of 300 ms exceeded");
}

}  // namespace
}  // namespace sablekit::session
