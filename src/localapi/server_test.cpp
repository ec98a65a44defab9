#include "src/localapi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/localapi/agent_fixture_test.h"
#include "src/localapi/raw_http_test.h"
#include "testing/pages/pages.h"
#include "testing/support/eventually.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"

namespace quillpost::localapi {
namespace {

using namespace testing;  // the raw HTTP helpers
using ::testing::HasSubstr;

const std::string kToken = "tok-0123456789";
const std::string kAllowed = "https://app.vantorium.example";

class DataPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.Version = "9.8.7";
    agent.CacheDir = cache.path();
    agent.Clock = &clock;
    page = qp_testing::pages::ToJPEG(qp_testing::pages::ColorCanvas(800, 400, {200, 30, 30}), 90);
    qp_testing::WriteFile(cache / "Scan-abc_1.jpg", page);
    server.Clock = &clock;
  }

  int open() {
    int base = freePortBase();
    server.FirstPort = base;
    server.LastPort = base + 5;
    auto port = server.ServeData([this](std::string_view t) -> std::optional<Pairing> {
      ++lookups;
      if (t == kToken) return Pairing{"pair-1", kAllowed};
      return std::nullopt;
    });
    EXPECT_TRUE(port) << port.error().Message();
    return port.value_or(0);
  }

  qp_testing::TempDir cache;
  sablekit::base::FakeClock clock;
  agent::Agent agent;
  Origins origins{BuiltInOrigins(false), {"https://docs.corp.test"}};
  Server server{agent, origins};
  std::string page;
  std::atomic<int> lookups{0};
};

TEST_F(DataPortTest, AttackTable) {
  int port = open();
  ASSERT_NE(port, 0);
  const std::string P = std::to_string(port);
  const std::string host = "localhost:" + P;
  const std::string tok = "X-Quillpost-Token: " + kToken;
  const std::string orig = "Origin: " + kAllowed;
  struct Case {
    std::string name, method, target, host;
    std::vector<std::string> headers;
    int status;
    std::string body;  // a prefix of the expected body; "" to skip
    bool cors = false;
  };
  const std::vector<Case> cases = {
      // Host: only the three loopback names with our port.
      {"foreign host", "GET", "/", "evil.test:" + P, {tok}, 403, "forbidden host\n"},
      {"rebound name", "GET", "/", "rebind.evil.test:" + P, {tok, orig}, 403, "forbidden host\n"},
      {"no port", "GET", "/", "localhost", {tok}, 403, "forbidden host\n"},
      {"other port", "GET", "/", "localhost:1", {tok}, 403, "forbidden host\n"},
      {"no host", "GET", "/", "", {tok}, 403, ""},
      {"trailing dot", "GET", "/", "localhost.:" + P, {tok}, 403, ""},
      {"v4 in brackets", "GET", "/", "[127.0.0.1]:" + P, {tok}, 403, ""},
      {"loopback prefix", "GET", "/", "127.0.0.1.evil.test:" + P, {tok}, 403, ""},
      {"two hosts", "GET", "/", host, {tok, "Host: evil.test:" + P}, 403, ""},
      {"capitals", "GET", "/", "LOCALHOST:" + P, {tok}, 200, "Quillpost v9.8.7\n"},
      {"v6 loopback", "GET", "/", "[::1]:" + P, {tok}, 200, "Quillpost v9.8.7\n"},
      {"v4 loopback", "GET", "/", "127.0.0.1:" + P, {tok}, 200, "Quillpost v9.8.7\n"},
      // Origin, before the token is looked at.
      {"allowed origin", "GET", "/", host, {tok, orig}, 200, "Quillpost v9.8.7\n", true},
      {"configured origin", "GET", "/", host, {tok, "Origin: https://docs.corp.test"}, 200, "", true},
      {"foreign origin", "GET", "/", host, {tok, "Origin: https://evil.test"}, 403, "origin not allowed\n"},
      {"null origin", "GET", "/", host, {tok, "Origin: null"}, 403, "origin not allowed\n"},
      {"two origins", "GET", "/", host, {tok, orig, "Origin: https://evil.test"}, 403, "origin not allowed\n"},
      {"look-alike origin", "GET", "/", host, {tok, "Origin: https://app.vantorium.example.evil.test"}, 403, ""},
      // Preflights need no token.
      {"preflight", "OPTIONS", "/Scan-abc_1.jpg", host, {orig}, 204, "", true},
      {"preflight without origin", "OPTIONS", "/", host, {}, 403, "origin not allowed\n"},
      {"preflight foreign origin", "OPTIONS", "/", host, {"Origin: https://evil.test"}, 403, "origin not allowed\n"},
      // Tokens.
      {"no token", "GET", "/", host, {}, 403, "forbidden\n"},
      {"no token, allowed origin", "GET", "/", host, {orig}, 403, "forbidden\n", true},
      {"wrong token", "GET", "/", host, {"X-Quillpost-Token: nope"}, 403, "forbidden\n"},
      {"query token", "GET", "/?t=" + kToken, host, {}, 200, "Quillpost v9.8.7\n"},
      {"header wins", "GET", "/?t=nope", host, {tok}, 200, "Quillpost v9.8.7\n"},
      {"wrong header, right query", "GET", "/?t=" + kToken, host, {"X-Quillpost-Token: nope"}, 403, "forbidden\n"},
      // Paths.
      {"page", "GET", "/Scan-abc_1.jpg", host, {tok}, 200, ""},
      {"escaped page", "GET", "/Scan-abc%5F1.jpg", host, {tok}, 200, ""},
      {"traversal", "GET", "/Scan-../../etc/passwd.jpg", host, {tok}, 404, "404 page not found\n"},
      {"escaped traversal", "GET", "/Scan-%2e%2e%2fx.jpg", host, {tok}, 404, "404 page not found\n"},
      {"dot in key", "GET", "/Scan-a.b.jpg", host, {tok}, 404, "404 page not found\n"},
      {"65-character key", "GET", "/Scan-" + std::string(65, 'a') + ".jpg", host, {tok}, 404, "404 page not found\n"},
      {"missing page", "GET", "/Scan-" + std::string(64, 'a') + ".jpg", host, {tok}, 404, "404 page not found\n"},
      {"HEAD on a page", "HEAD", "/Scan-abc_1.jpg", host, {tok}, 404, ""},
      {"POST on a page", "POST", "/Scan-abc_1.jpg", host, {tok}, 404, "404 page not found\n"},
      {"version by POST", "POST", "/", host, {tok}, 200, "Quillpost v9.8.7\n"},
      {"unknown path", "GET", "/config.json", host, {tok}, 404, "404 page not found\n"},
      {"absolute target", "GET", "http://evil.test/", host, {tok}, 400, "bad request\n"},
      {"header too large", "GET", "/", host, {tok, "X-Pad: " + std::string(20000, 'a')}, 431, ""},
      // Uploads pass the same gate first.
      {"upload to a foreign host", "POST", "/upload?docid=5", "evil.test:" + P, {tok}, 403, "forbidden host\n"},
      {"upload from a foreign origin",
       "POST",
       "/upload?docid=5",
       host,
       {tok, "Origin: https://evil.test"},
       403,
       "origin not allowed\n"},
      {"upload without token", "POST", "/upload?docid=5", host, {orig}, 403, "forbidden\n", true},
      {"upload, token in the query",
       "POST",
       "/upload?docid=5&t=" + kToken,
       host,
       {},
       400,
       "{\"message\":\"Quillpost is not signed in\"}\n"},
      {"upload by GET", "GET", "/upload?docid=5", host, {tok}, 405, "method not allowed\n"},
      {"upload, signed out",
       "POST",
       "/upload?docid=5&key=abc_1",
       host,
       {tok, orig},
       400,
       "{\"message\":\"Quillpost is not signed in\"}\n",
       true},
      {"upload preflight", "OPTIONS", "/upload", host, {orig}, 204, "", true},
      {"upload path prefix", "POST", "/uploads", host, {tok}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = roundTrip(port, request(c.method, c.target, c.host, c.headers));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    }
    if (r.status >= 400) {
      EXPECT_EQ(r.Header("content-type"), r.body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
    }
    if (!c.cors) {
      EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    }
    if (c.cors) {
      EXPECT_FALSE(r.Header("access-control-allow-origin").empty());
      EXPECT_EQ(r.headers.count("vary"), 1u);
    }
  }
}

TEST_F(DataPortTest, PreflightHeaders) {
  int port = open();
  Reply r =
      roundTrip(port, request("OPTIONS", "/upload", "localhost:" + std::to_string(port), {"Origin: " + kAllowed}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), kAllowed);
  EXPECT_EQ(r.Header("vary"), "Origin");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.Header("access-control-allow-headers"),
            "Origin, X-Requested-With, Content-Type, Accept, X-Quillpost-Token");
  EXPECT_EQ(r.Header("access-control-allow-private-network"), "true");
  EXPECT_EQ(r.Header("access-control-max-age"), "1728000");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(lookups.load(), 0);
}

TEST_F(DataPortTest, BodiesAreCapped) {
  int port = open();
  Reply r = roundTrip(port, request("POST", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken},
                                    std::string(200 * 1024, 'x')));
  EXPECT_EQ(r.status, 413);
}

// Chunk sizes, extensions and trailers count against the limits like the body's own bytes.
TEST_F(DataPortTest, ChunkFramingCountsAgainstTheLimits) {
  int port = open();
  const std::string head = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                           "\r\nX-Quillpost-Token: " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions;
  for (int i = 0; i < 200; ++i) manyExtensions += "1;e=" + std::string(16 * 1024, 'x') + "\r\nx\r\n";
  struct Case {
    std::string name, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"plain chunks", "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200},
           {"one long extension", "1;e=" + std::string(2 << 20, 'x') + "\r\nx\r\n0\r\n\r\n", 413},
           {"long trailer", "1\r\nx\r\n0\r\nX-T: " + std::string(2 << 20, 'x') + "\r\n\r\n", 413},
           // Over the 64 KiB a header field may hold, yet within the request's limit: refused,
           // and the port goes on serving.
           {"trailer over a field's size", "1\r\nx\r\n0\r\nX-T: " + std::string(70000, 'x') + "\r\n\r\n", 413},
           {"many extensions", manyExtensions + "0\r\n\r\n", 413},
       }) {
    SCOPED_TRACE(c.name);
    Reply r = roundTrip(port, head + c.body);
    EXPECT_EQ(r.status, c.status);
  }
}

// A refused request is answered from its header alone: the body it announces is never waited for.
TEST_F(DataPortTest, RefusalsDoNotWaitForTheBody) {
  int port = open();
  const std::string P = std::to_string(port);
  struct Case {
    std::string name, head;
    int status;
  };
  const std::string big = "Content-Length: 10000000\r\nContent-Type: multipart/form-data; boundary=x\r\n";
  for (const Case& c : std::vector<Case>{
           {"no token", "POST /upload?docid=5 HTTP/1.1\r\nHost: localhost:" + P + "\r\n" + big, 403},
           {"foreign origin",
            "POST /upload HTTP/1.1\r\nHost: localhost:" + P +
                "\r\nOrigin: https://evil.test\r\nX-Quillpost-Token: " + kToken + "\r\n" + big,
            403},
           {"foreign host", "POST /upload HTTP/1.1\r\nHost: evil.test:" + P + "\r\n" + big, 403},
           {"too large for the route",
            "POST / HTTP/1.1\r\nHost: localhost:" + P + "\r\nX-Quillpost-Token: " + kToken + "\r\n" + big, 413},
       }) {
    SCOPED_TRACE(c.name);
    int fd = dial(port, false);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.head + "\r\n");  // and not one byte of the body
    std::string pending;
    Reply r = readReply(fd, pending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("connection"), "close");
    ::close(fd);
  }
}

TEST_F(DataPortTest, PageImages) {
  int port = open();
  const std::string host = "localhost:" + std::to_string(port);
  auto get = [&](const std::string& query, std::vector<std::string> extra = {}) {
    extra.push_back("X-Quillpost-Token: " + kToken);
    return roundTrip(port, request("GET", "/Scan-abc_1.jpg" + query, host, extra));
  };
  auto size = [](const std::string& jpeg) {
    auto img = sablekit::pipeline::DecodeImage(jpeg);
    EXPECT_TRUE(img) << (img ? "" : img.error().Message());
    if (!img) return std::pair{0, 0};
    auto b = sablekit::pipeline::Bounds(*img);
    return std::pair{b.Width(), b.Height()};
  };

  Reply plain = get("");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, page);  // served unchanged
  EXPECT_EQ(plain.Header("content-type"), "image/jpeg");
  EXPECT_EQ(plain.Header("cache-control"), "private, no-cache");
  // Every image answer varies by origin, so one cached for an <img> never answers a CORS fetch.
  EXPECT_EQ(plain.Header("vary"), "Origin");
  ASSERT_FALSE(plain.Header("last-modified").empty());
  EXPECT_EQ(get("", {"If-Modified-Since: " + plain.Header("last-modified")}).status, 304);

  struct Case {
    std::string query;
    std::pair<int, int> size;
  };
  for (const Case& c : std::vector<Case>{
           {"?w=400", {400, 200}},
           {"?w=9999", {800, 400}},  // capped at 4000, and never widened
           {"?r=90", {400, 800}},
           {"?r=-90&w=100", {100, 200}},
           {"?w=abc&r=90", {400, 800}},
       }) {
    SCOPED_TRACE(c.query);
    Reply r = get(c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("cache-control"), "private, max-age=86400");
    EXPECT_EQ(r.Header("vary"), "Origin");
    EXPECT_EQ(size(r.body), c.size);
  }
  Reply fetched = get("?w=400", {"Origin: " + kAllowed});
  EXPECT_EQ(fetched.Header("access-control-allow-origin"), kAllowed);
  EXPECT_EQ(fetched.headers.count("vary"), 1u);
  EXPECT_EQ(fetched.Header("vary"), "Origin");
  EXPECT_EQ(get("?w=abc&r=x").body, page);  // malformed values count as 0

  qp_testing::WriteFile(cache / "Scan-bad.jpg", "not a jpeg");
  Reply bad = roundTrip(port, request("GET", "/Scan-bad.jpg?r=90", host, {"X-Quillpost-Token: " + kToken}));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "could not read the page\n");
  EXPECT_EQ(bad.Header("vary"), "Origin");

  // A link in the cache is not followed.
  std::filesystem::create_symlink("/etc/passwd", cache / "Scan-link.jpg");
  EXPECT_EQ(roundTrip(port, request("GET", "/Scan-link.jpg", host, {"X-Quillpost-Token: " + kToken})).status, 404);
}

TEST_F(DataPortTest, ServedPagesAreKeptAliveOnTheClock) {
  int port = open();
  const std::string host = "localhost:" + std::to_string(port);
  auto setAge = [&](const char* name, std::chrono::minutes age) {
    qp_testing::WriteFile(cache / name, page);
    auto t = std::chrono::system_clock::to_time_t(clock.Now() - age);
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cache / name).c_str(), ts, 0), 0);
  };
  auto mtime = [&](const char* name) {
    struct stat st {};
    ::stat((cache / name).c_str(), &st);
    return st.st_mtime;
  };
  setAge("Scan-old.jpg", std::chrono::minutes(20));
  setAge("Scan-new.jpg", std::chrono::minutes(5));
  auto before = mtime("Scan-new.jpg");
  for (const char* name : {"Scan-old.jpg", "Scan-new.jpg"}) {
    EXPECT_EQ(roundTrip(port, request("GET", std::string("/") + name, host, {"X-Quillpost-Token: " + kToken})).status,
              200);
  }
  EXPECT_EQ(mtime("Scan-old.jpg"), std::chrono::system_clock::to_time_t(clock.Now()));
  EXPECT_EQ(mtime("Scan-new.jpg"), before);
}

// The agent's purge (started by the application) keeps the pages the port serves.
TEST_F(DataPortTest, PurgeKeepsServedPages) {
  qp_testing::WriteFile(cache / "Scan-stale.jpg", page);
  auto t = std::chrono::system_clock::to_time_t(clock.Now() - std::chrono::minutes(61));
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cache / "Scan-stale.jpg").c_str(), ts, 0), 0);
  open();
  auto [ctx, cancel] = sablekit::base::WithCancel(sablekit::base::Context::Background());
  std::jthread purge([&agent = agent, ctx] { agent.RunCachePurge(ctx); });
  struct Stop {
    std::function<void()> cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  ASSERT_TRUE(clock.WaitForTimers(1));  // the purge ran once and sleeps
  EXPECT_FALSE(std::filesystem::exists(cache / "Scan-stale.jpg"));
  EXPECT_TRUE(std::filesystem::exists(cache / "Scan-abc_1.jpg"));

  // Every five minutes again: a page 56 minutes old now is gone after the next round, and a page
  // served meanwhile had its time renewed and stays.
  auto age = [&](const char* name, std::chrono::minutes m) {
    qp_testing::WriteFile(cache / name, page);
    auto t = std::chrono::system_clock::to_time_t(clock.Now() - m);
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cache / name).c_str(), ts, 0), 0);
  };
  age("Scan-aging.jpg", std::chrono::minutes(56));
  age("Scan-served.jpg", std::chrono::minutes(56));
  EXPECT_EQ(
      roundTrip(server.DataPort(), request("GET", "/Scan-served.jpg", "localhost:" + std::to_string(server.DataPort()),
                                           {"X-Quillpost-Token: " + kToken}))
          .status,
      200);
  clock.Advance(std::chrono::minutes(4));
  EXPECT_TRUE(std::filesystem::exists(cache / "Scan-aging.jpg"));  // not yet the next round
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the round ran and the purge sleeps again
  EXPECT_FALSE(std::filesystem::exists(cache / "Scan-aging.jpg"));
  EXPECT_TRUE(std::filesystem::exists(cache / "Scan-served.jpg"));
}

TEST_F(DataPortTest, PortChoiceAndBothLoopbacks) {
  int base = freePortBase();
  Squatter v4(base, false);
  Squatter v6(base + 1, true);
  ASSERT_TRUE(v4.ok);
  server.FirstPort = base;
  server.LastPort = base + 5;
  auto port = server.ServeData([](std::string_view t) -> std::optional<Pairing> {
    if (t == kToken) return Pairing{"pair-1", kAllowed};
    return std::nullopt;
  });
  ASSERT_TRUE(port) << port.error().Message();
  // 127.0.0.1 taken at base; ::1 taken at base + 1, so that port is not ours either.
  EXPECT_EQ(*port, haveIPv6() && v6.ok ? base + 2 : base + 1);
  auto again = server.ServeData([](std::string_view) -> std::optional<Pairing> {
    ADD_FAILURE() << "the second lookup is used";
    return std::nullopt;
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
  EXPECT_EQ(server.DataPort(), *port);

  const std::string req = request("GET", "/", "localhost:" + std::to_string(*port), {"X-Quillpost-Token: " + kToken});
  EXPECT_EQ(roundTrip(*port, req).status, 200);
  if (haveIPv6()) {
    EXPECT_EQ(roundTrip(*port, req, true).status, 200);
  }

  server.Close();
  EXPECT_EQ(server.DataPort(), *port);
  EXPECT_LT(dial(*port, false), 0);
  server.Close();
}

TEST_F(DataPortTest, NoFreePort) {
  int base = freePortBase();
  Squatter a(base, false), b(base + 1, false);
  ASSERT_TRUE(a.ok && b.ok);
  server.FirstPort = base;
  server.LastPort = base + 1;
  auto port = server.ServeData([](std::string_view) { return std::optional<Pairing>(); });
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(),
            "no free port between " + std::to_string(base) + " and " + std::to_string(base + 1));
  EXPECT_EQ(server.DataPort(), 0);
}

TEST_F(DataPortTest, SameUserCheckAtAcceptClosesOthersUnread) {
  struct Case {
    std::string name;
    sablekit::base::Result<bool> verdict;
    bool served;
  };
  const std::vector<Case> cases = {
      {"same user", false, true},
      {"other user", true, false},
      {"unknown owner", sablekit::base::Fail("connection not found"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Agent a;
    a.Version = "1";
    a.Clock = &clock;
    Server s(a, origins);
    std::atomic<int> calls{0};
    s.InspectPeer = [&](int) {
      ++calls;
      return c.verdict;
    };
    int base = freePortBase();
    s.FirstPort = base;
    s.LastPort = base + 5;
    auto port = s.ServeData([](std::string_view) { return std::optional<Pairing>(Pairing{"p", kAllowed}); });
    ASSERT_TRUE(port);
    int fd = dial(*port, false);
    ASSERT_GE(fd, 0);
    std::string pending;
    if (!c.served) {  // closed before the caller sent a byte
      Reply r = readReply(fd, pending);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.status, 0);
    } else {
      const std::string host = "localhost:" + std::to_string(*port);
      for (int i = 0; i < 2; ++i) {  // two requests on one keep-alive connection, one check
        sendAll(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: x\r\nOrigin: " + kAllowed + "\r\n\r\n");
        EXPECT_EQ(readReply(fd, pending).status, 200);
      }
    }
    ::close(fd);
    EXPECT_EQ(calls.load(), 1);
  }
}

// Runs `work` in a child process under uid "nobody" until `whileAlive` returns; the child writes
// one byte to `out` when ready. Only system calls in the child: the server's threads hold locks.
template <class Work>
void AsNobody(Work work, const std::function<void(int out)>& whileAlive) {
  int out[2], stop[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    ::close(stop[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(work(out[1], stop[0]));
  }
  ::close(out[1]);
  ::close(stop[0]);
  whileAlive(out[0]);
  ::close(stop[1]);  // the child's `stop` end reads end-of-file
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

int dialRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DataPortTest, PeerOfAnotherUidIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  int port = open();
  const std::string req = request("GET", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken});
  AsNobody(
      [&](int out, int) {
        int fd = dialRaw(port);
        if (fd < 0) return 3;
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[64];
        char verdict = ::recv(fd, buf, sizeof buf, 0) > 0 ? 'A' : 'C';  // answered, or closed
        return ::write(out, &verdict, 1) == 1 ? 0 : 4;
      },
      [&](int out) {
        char verdict = 0;
        ASSERT_EQ(::read(out, &verdict, 1), 1);
        EXPECT_EQ(verdict, 'C');
      });
  // The same request from this process's user is served.
  EXPECT_EQ(roundTrip(port, req).status, 200);
}

// Another user's flood, run as that user: n connections to port, each opened again as soon as the
// server closes it, until the stop descriptor is readable. Its memory is taken here, before the
// fork: the child makes system calls only.
std::function<int(int, int)> foreignFlood(int port, int n) {
  std::vector<int> fds(static_cast<std::size_t>(n));
  std::vector<pollfd> p(fds.size() + 1);
  return [port, fds, p](int out, int stop) mutable {
    for (int& fd : fds) fd = dialRaw(port);
    char ready = 'R';
    if (::write(out, &ready, 1) != 1) return 4;
    for (;;) {
      for (std::size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      p.back() = {stop, POLLIN, 0};
      if (::poll(p.data(), p.size(), 1000) < 0) return 5;
      if (p.back().revents != 0) return 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && p[i].revents == 0) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = dialRaw(port);
      }
    }
  };
}

TEST_F(DataPortTest, ForeignFloodDoesNotLockTheOwnerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  int port = open();
  // More than the connection cap, reopened as they close.
  AsNobody(
      foreignFlood(port, 200),
      [&](int out) {
        char ready = 0;
        ASSERT_EQ(::read(out, &ready, 1), 1);
        const std::string req =
            request("GET", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken});
        int served = 0;
        for (int i = 0; i < 30; ++i) served += roundTrip(port, req).status == 200 ? 1 : 0;
        EXPECT_EQ(served, 30);
      });
}

// Raises this process's soft limit on open files to at least `want` for the life of the object;
// whether it could.
struct OpenFiles {
  rlimit saved{};
  bool ok = false;
  explicit OpenFiles(rlim_t want) {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    if (saved.rlim_cur >= want) {
      ok = true;
      return;
    }
    if (saved.rlim_max < want) return;
    rlimit raised = saved;
    raised.rlim_cur = want;
    ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~OpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Where the kernel cannot be asked who owns a connection, the socket tables are read instead. A
// flood of another user's connections, each reopened as soon as it is closed, must not queue the
// owner's connection behind a read of the tables per handful of them: every connection waiting
// when a round of the check begins is answered by that round's one read. Counted in rounds, not
// timed: a round takes what the machine's load makes it take.
TEST_F(DataPortTest, ForeignFloodWithoutTheKernelsAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  // Many more than a round once took, few enough to wait in the kernel's backlog all at once.
  constexpr int kFlood = 3000;
  OpenFiles files(4 * kFlood);
  if (!files.ok) GTEST_SKIP() << "the open-file limit is too low for the flood";
  server.PeerTables = {.netlink = false};
  int port = open();
  AsNobody(
      foreignFlood(port, kFlood),
      [&](int out) {
        char ready = 0;
        ASSERT_EQ(::read(out, &ready, 1), 1);
        const std::string req =
            request("GET", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken});
        std::vector<std::uint64_t> rounds;
        for (int i = 0; i < 10; ++i) {
          const std::uint64_t before = server.CheckRounds();
          EXPECT_EQ(roundTrip(port, req).status, 200);
          rounds.push_back(server.CheckRounds() - before);
        }
        // The round under way when the request came, the one that answers it, and perhaps one
        // more begun while it is served.
        std::ranges::sort(rounds);
        EXPECT_LE(rounds[rounds.size() / 2], 3u) << ::testing::PrintToString(rounds);
      });
}

// Another user holding more connections than the agent may have open files, where the kernel
// cannot be asked who owns them: the owner's requests are all answered, the agent's own work still
// gets descriptors, and nothing failed for want of them.
TEST_F(DataPortTest, ForeignFloodLeavesTheAgentItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  auto records = std::make_shared<qp_testing::LogRecords>();
  server.Log = sablekit::log::Logger(records);
  server.PeerTables = {.netlink = false};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // Room for this process's own descriptors and a couple of hundred more.
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(probe) + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  int port = open();
  constexpr int kFlood = 400;  // more connections than this process may have files
  auto flood = foreignFlood(port, kFlood);
  AsNobody(
      [&](int out, int stop) {
        if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 6;  // the flooder's own limit
        return flood(out, stop);
      },
      [&](int out) {
        char ready = 0;
        ASSERT_EQ(::read(out, &ready, 1), 1);
        const std::string req =
            request("GET", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken});
        int served = 0;
        for (int i = 0; i < 5; ++i) served += roundTrip(port, req).status == 200 ? 1 : 0;
        EXPECT_EQ(served, 5);
        // The agent's own files, while the flood goes on.
        std::vector<int> own;
        for (int i = 0; i < 32; ++i) {
          int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd >= 0) own.push_back(fd);
        }
        EXPECT_EQ(own.size(), 32u);
        for (int fd : own) ::close(fd);
        served = 0;
        for (int i = 0; i < 5; ++i) served += roundTrip(port, req).status == 200 ? 1 : 0;
        EXPECT_EQ(served, 5);
      });
  for (const std::string message : {"could not check the caller's Windows session",
                                    "data port could not accept a connection"}) {
    for (const auto& e : records->Errors(message)) {
      EXPECT_THAT(e, ::testing::Not(HasSubstr("Too many open files"))) << message;
    }
  }
}

TEST_F(DataPortTest, SilentClientsAreDropped) {
  server.HeaderTimeout = std::chrono::milliseconds(300);
  int port = open();
  int silent = dial(port, false);
  ASSERT_GE(silent, 0);
  std::string pending;
  auto start = std::chrono::steady_clock::now();
  Reply r = readReply(silent, pending);  // the server hangs up
  EXPECT_TRUE(r.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(silent);
}

TEST_F(DataPortTest, CloseEndsIdleConnectionsPromptly) {
  int port = open();
  std::string pending;
  int idle = dial(port, false);
  ASSERT_GE(idle, 0);
  sendAll(idle, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Quillpost-Token: " + kToken +
                    "\r\n\r\n");
  EXPECT_EQ(readReply(idle, pending).status, 200);  // now idle on a keep-alive connection
  auto start = std::chrono::steady_clock::now();
  server.Close();
  // Well under the 10 s an idle connection may wait for its next request's header.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(readReply(idle, pending).closed);
  ::close(idle);
}

TEST_F(DataPortTest, ConnectionsAreCapped) {
  server.MaxConnections = 1;
  server.RoomWait = {};
  int port = open();
  const std::string req =
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Quillpost-Token: " + kToken + "\r\n\r\n";
  int first = dial(port, false);
  ASSERT_GE(first, 0);
  std::string pending;
  sendAll(first, req);
  ASSERT_EQ(readReply(first, pending).status, 200);  // held open by keep-alive

  // Over the cap, a connection is told the port is busy once it has waited for room in vain, with
  // the CORS headers that let the page read the answer; then it is closed.
  int second = dial(port, false);
  ASSERT_GE(second, 0);
  std::string pending2;
  sendAll(second, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " + kAllowed +
                      "\r\nX-Quillpost-Token: " + kToken + "\r\n\r\n");
  Reply busy = readReply(second, pending2);
  EXPECT_FALSE(busy.closed);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"message":"Quillpost has too many connections open; try again shortly"})" "\n");
  EXPECT_EQ(busy.Header("access-control-allow-origin"), kAllowed);
  EXPECT_TRUE(readReply(second, pending2).closed);
  ::close(second);

  ::close(first);  // a slot is free again
  Reply r;         // until the server has seen the first one go
  qp_testing::Eventually([&] {
    r = roundTrip(port, request("GET", "/", "localhost:" + std::to_string(port), {"X-Quillpost-Token: " + kToken}));
    return r.status == 200;
  });
  EXPECT_EQ(r.status, 200);
}

// Past the bound on open sessions, a connection is told so (503, naming why) once it has waited
// for room, whatever the sessions open do.
TEST_F(DataPortTest, SessionsPastTheBoundAreToldSo) {
  server.MaxSessions = 2;
  server.RoomWait = {};
  int port = open();
  const std::string req =
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Quillpost-Token: " + kToken + "\r\n\r\n";
  std::vector<int> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(dial(port, false));
    ASSERT_GE(open.back(), 0);
    std::string pending;
    sendAll(open.back(), req);
    ASSERT_EQ(readReply(open.back(), pending).status, 200);  // held open by keep-alive
  }
  int past = dial(port, false);
  ASSERT_GE(past, 0);
  sendAll(past, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " + kAllowed +
                    "\r\nX-Quillpost-Token: " + kToken + "\r\n\r\n");
  std::string pending;
  Reply busy = readReply(past, pending);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"message":"Quillpost has too many connections open; try again shortly"})" "\n");
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(busy.Header("access-control-allow-origin"), kAllowed);
  EXPECT_TRUE(readReply(past, pending).closed);
  ::close(past);
  for (int fd : open) ::close(fd);
}

// A connection over the cap waits for a slot: one that frees while it waits serves it.
TEST_F(DataPortTest, ConnectionsOverTheCapWaitForRoom) {
  server.MaxConnections = 1;
  server.RoomWait = qp_testing::kHangLimit;
  int port = open();
  const std::string req =
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Quillpost-Token: " + kToken + "\r\n\r\n";
  int first = dial(port, false);
  ASSERT_GE(first, 0);
  std::string pending;
  sendAll(first, req);
  ASSERT_EQ(readReply(first, pending).status, 200);
  int second = dial(port, false);
  ASSERT_GE(second, 0);
  sendAll(second, req);
  ::close(first);  // at once: well within the wait
  std::string pending2;
  EXPECT_EQ(readReply(second, pending2).status, 200);
  ::close(second);
}

// Uploads hold their connection until their commit is done. Many at once, all waiting behind
// another producer that holds the queue, are each answered (stored, or busy) and none is closed
// unanswered, however far past the connection cap they are.
TEST(DataPortAdmissionTest, ManyUploadsAtOnceAreAllAnswered) {
  // The uploads' deadlines stand still: on a loaded machine (slow syncs, a test that frees the queue
  // late) the real ones could all pass before the queue is free, and their answers are another
  // test's. What counts here is that every upload is answered and those admitted get queued.
  sablekit::base::FakeClock clock;
  AgentFixture t;
  t.api.Clock = &clock;
  int base = freePortBase();
  t.api.FirstPort = base;
  t.api.LastPort = base + 5;
  auto opened = t.api.ServeData([&](std::string_view tok) -> std::optional<Pairing> {
    if (tok == "tok-own") return Pairing{"pair-own", t.own};
    return std::nullopt;
  });
  ASSERT_TRUE(opened) << opened.error().Message();
  const int port = *opened;
  ASSERT_TRUE(t.signIn());
  auto queues = std::filesystem::directory_iterator(t.agent.UploadDir);
  ASSERT_NE(queues, std::filesystem::directory_iterator());
  const std::filesystem::path queueRoot = queues->path();

  const std::string boundary = "----qpAdmission";
  std::string file(20 * 1024, '\0');
  std::mt19937 rng(3);
  for (auto& c : file) c = static_cast<char>(rng());
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.jpg\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           file + "\r\n--" + boundary + "--\r\n";
  const std::string req =
      request("POST", "/upload?docid=5", "localhost:" + std::to_string(port),
              {"X-Quillpost-Token: tok-own", "Content-Type: multipart/form-data; boundary=" + boundary}, body);

  for (int n : {200, 300}) {
    SCOPED_TRACE(n);
    auto held = HoldEnqueueLock(queueRoot);
    ASSERT_TRUE(held);
    std::vector<Reply> replies(static_cast<std::size_t>(n));
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (auto& r : replies) {
      clients.emplace_back([&, &r = r] {
        r = roundTrip(port, req);
        ++finished;
      });
    }
    // Every upload is either answered or staged and waiting for the queue.
    EXPECT_TRUE(qp_testing::Eventually([&] {
      return finished.load() + static_cast<int>(StagedSizes(t.agent.UploadDir).size()) >= n;
    }));
    held.reset();
    for (auto& c : clients) c.join();
    std::map<int, int> statuses;  // 0: closed unanswered
    for (const auto& r : replies) ++statuses[r.closed && r.status == 0 ? 0 : r.status];
    EXPECT_EQ(statuses[0], 0) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses[200] + statuses[503], n) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[200], 0) << ::testing::PrintToString(statuses);
  }
}

}  // namespace
}  // namespace quillpost::localapi
