/*
 * Tests HTTPClient against two kinds of server: the fake server, whose routes and scripts can
 * answer, drop a request on its connection or hang, and RawServer, a bare TCP listener that stalls
 * a call in a phase the fake server cannot reach. Each test makes its own servers and clients.
 * Tests about resending first make a warming call, so the next request goes out on a kept-alive
 * connection that the server then drops. The prompt-ending tests go through endAfter200ms and
 * expectPromptEnds, which check both the error's kind and the time taken. The name-lookup test
 * runs this binary again under unshare(1), in a child that has a resolver that never answers.
 */
#include "sablekit/session/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "sablekit/base/connect_check.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/temp_dir.h"

// Read by runInNamespaces to pass this process's environment, minus proxy settings, on to the
// spawned processes.
extern char** environ;

namespace sablekit::session {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;
namespace fs = std::filesystem;

// Shared by calls that are meant to end through their own result or limit rather than through
// cancellation.
const base::Context kBackground = base::Context::Background();

// A fake-server answer that sets only status and body.
fake::Response text(std::string body, int status = 200) {
  return fake::Response{.status = status, .body = std::move(body)};
}

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting keeps comparisons independent of the order in which the directory is iterated.
  std::sort(names.begin(), names.end());
  return names;
}

// A TCP listener on 127.0.0.1 that holds a call in the phases the fake server cannot. A silent
// one never accepts: the kernel completes the connection, then the client hears nothing (no TLS
// handshake, no answer, and a large body stops fitting in the socket's buffers). An answering one
// sends `reply` once a request's header block is in, then holds the connection open, or closes it
// when `close_after`.
class RawServer {
 public:
  // No serving thread is started, so thread_ is never joinable and the destructor only shuts down
  // and closes the listener.
  static std::unique_ptr<RawServer> Silent() { return std::unique_ptr<RawServer>(new RawServer(std::nullopt, false)); }
  static std::unique_ptr<RawServer> Answering(std::string reply, bool close_after = false) {
    return std::unique_ptr<RawServer>(new RawServer(std::move(reply), close_after));
  }

  // Stop is requested before shutdown, so serve sees it as soon as accept fails. The join comes
  // before close, so the thread never uses a descriptor that has already been closed.
  ~RawServer() {
    thread_.request_stop();
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  // With "https" the client speaks TLS to this plain TCP port, so against a silent server it waits
  // in its handshake.
  std::string Origin(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  // sin_port is left zero by value-initialisation, so the kernel picks a free port. getsockname
  // then reads that port back into addr.
  RawServer(std::optional<std::string> reply, bool close_after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 128), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (reply) {
      thread_ =
          std::jthread([this, reply = *reply, close_after](std::stop_token stop) { serve(stop, reply, close_after); });
    }
  }

  // Connections are served one at a time. The reply is sent once the header block is in, or once
  // the peer closes or errors first. A request body is never awaited. Held descriptors keep their
  // connections open without reading from them, and all of them are closed only when the loop
  // ends.
  void serve(std::stop_token stop, const std::string& reply, bool close_after) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor shuts the listener down, which ends the loop.
      if (fd < 0) break;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (close_after) {
        ::close(fd);
      } else {
        held.push_back(fd);
      }
    }
    for (int fd : held) ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Each invalid request is tried with all three kinds of call. The empty request log proves none
// reached the server, and the empty folder proves Download left no temporary file behind.
TEST(HTTPClientRequests, InvalidRequestsFailBeforeAnythingIsSent) {
  auto server = fake::FakeServer::Start().value();
  struct Case {
    HTTPRequest request;
    std::string want;  // part of the error text
  } cases[] = {
      {{.URL = "ftp://127.0.0.1/x"}, "unsupported scheme \"ftp\""},
      {{.URL = "file:///etc/passwd"}, "unsupported scheme \"file\""},
      {{.URL = "http:///x"}, "no host in address"},
      {{.URL = "127.0.0.1/x"}, "not an absolute address"},
      {{.URL = ""}, "not an absolute address"},
      {{.URL = server->Origin() + "/a\r\nX: 1"}, "control character in address"},
      {{.Method = "GE T", .URL = server->Origin() + "/"}, "invalid HTTP method"},
      {{.URL = server->Origin() + "/", .Headers = {{"X-A", "1\n2"}}},
       "control character in the value of header \"X-A\""},
      {{.URL = server->Origin() + "/", .Headers = {{"X A", "1"}}}, "invalid header name"},
  };
  HTTPClient client(5s);
  qp_testing::TempDir dir;
  // Download targets a file inside dir, so any leftover temporary file would show up in the
  // listing checked below.
  for (const auto& c : cases) {
    auto r = client.Do(kBackground, c.request);
    ASSERT_FALSE(r) << c.request.URL;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_FALSE(client.Stream(kBackground, c.request, {})) << c.request.URL;
    EXPECT_FALSE(client.Download(kBackground, c.request, {.Path = dir / "f"})) << c.request.URL;
  }
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(HTTPClientRequests, OnlyIdempotentRequestsAreSentTwice) {
  auto server = fake::FakeServer::Start().value();
  // Every method's route answers "got " plus the body it received, so a resent request's answer
  // shows which body it carried.
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    server->Route(method, "/things", [](const fake::Request& r, const fake::Params&) { return text("got " + r.body); });
  }
  struct Case {
    std::string method;
    std::string body;
    bool resent;
  } cases[] = {
      {"POST", "{\"n\":1}", false}, {"POST", "", false},        {"PATCH", "{\"n\":1}", false},
      {"PATCH", "", false},         {"PUT", "{\"n\":1}", true}, {"PUT", "", true},
      {"DELETE", "", true},         {"GET", "", true},          {"OPTIONS", "", true},
  };
  HTTPClient client(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with body \"" + c.body + "\"");
    // A first call leaves a kept-alive connection; the server then drops the next request on it
    // without an answer, as a server restarting under the client would.
    ASSERT_TRUE(client.Do(kBackground, HTTPRequest{.URL = server->Origin() + "/things?warm"}));
    // The connection of the warming call. The dropped request must have gone out on it (checked
    // below), which proves the connection was reused.
    const auto warm = server->Requests().back().connection;
    // In the GET case the warming request has the same method and path, so clearing the log keeps
    // it out of the count.
    server->ClearRequests();
    // Only the first attempt is dropped, so a resend gets the routed answer.
    server->Script(c.method, "/things", {.drop = true, .times = 1});
    auto r =
        client.Do(kBackground, HTTPRequest{.Method = c.method, .URL = server->Origin() + "/things", .Body = c.body});
    auto sent = server->Requests(c.method, "/things");
    // For example, PUT leaves two records, the first on the warm connection and the second on a
    // new one. POST leaves one record, and the call fails.
    ASSERT_EQ(sent.size(), c.resent ? 2u : 1u);
    EXPECT_EQ(sent[0].connection, warm);
    for (const auto& s : sent) EXPECT_EQ(s.body, c.body);
    if (c.resent) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Body, "got " + c.body);
      EXPECT_NE(sent[1].connection, warm);
    } else {
      ASSERT_FALSE(r);
      // The text is the method, the redacted address and then the reason, with the method named
      // again.
      EXPECT_EQ(r.error().Message(), c.method + " " + server->Origin() +
                                         "/things: connection closed before an answer; not sent again, as " + c.method +
                                         " is not idempotent");
    }
  }
}

// The process's connection check sees both ends of every connection and its refusal keeps the
// request off the wire, for every kind of call.
TEST(HTTPClientRequests, EveryConnectionPassesTheConnectCheck) {
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/x", [](const fake::Request&, const fake::Params&) { return text("ok"); });
  std::mutex mu;
  std::vector<base::ConnectedEnds> seen;  // guarded by mu
  bool refuse = true;                     // guarded by mu
  base::SetConnectCheck([&](const base::ConnectedEnds& ends) -> base::Result<void> {
    std::lock_guard lock(mu);
    seen.push_back(ends);
    if (refuse) return base::Fail("not this user's server");
    return {};
  });
  // Resets the process-wide check when the test ends, even if an assertion returns early, so later
  // tests run without it.
  struct Uninstall {
    ~Uninstall() { base::SetConnectCheck({}); }
  } uninstall;
  qp_testing::TempDir dir;
  HTTPClient client(5s);
  const HTTPRequest get{.URL = server->Origin() + "/x"};
  // A refusal's text carries the same method-and-address prefix as every other error.
  const std::string refused = "GET " + server->Origin() + "/x: not this user's server";
  struct Case {
    std::string name;
    std::function<base::Result<void>()> call;
  };
  // Do and Download are reduced to Result<void> so that all three calls fit one list of cases.
  const std::vector<Case> cases = {
      {"Do",
       [&]() -> base::Result<void> {
         auto r = client.Do(kBackground, get);
         if (!r) return base::Fail(r.error());
         return {};
       }},
      {"Stream", [&] { return client.Stream(kBackground, get, StreamHandler{}); }},
      {"Download",
       [&]() -> base::Result<void> {
         auto r = client.Download(kBackground, get, DownloadTarget{.Path = dir / "x"});
         if (!r) return base::Fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), refused);
  }
  EXPECT_TRUE(server->Requests().empty());
  {
    std::lock_guard lock(mu);
    // Exactly one check per call: each of the three refused calls opened one connection and no
    // more.
    ASSERT_EQ(seen.size(), cases.size());
    for (const auto& e : seen) {
      EXPECT_EQ(e.host, "127.0.0.1");
      EXPECT_EQ(e.remote_ip, "127.0.0.1");
      EXPECT_EQ(e.remote_port, server->Port());
      EXPECT_EQ(e.local_ip, "127.0.0.1");
      EXPECT_NE(e.local_port, 0);
    }
    // The flag is flipped while mu is held. After that, the same three calls must each reach the
    // server once.
    refuse = false;
  }
  for (const auto& c : cases) EXPECT_TRUE(c.call()) << c.name;
  EXPECT_EQ(server->Requests().size(), cases.size());
}

TEST(HTTPClientRequests, ErrorTextsShowNoUserInfoQueryOrFragment) {
  auto server = fake::FakeServer::Start().value();
  server->Script("GET", "/drop", {.drop = true});
  server->Script("GET", "/hang", {.hang = true});
  // Puts user-info after "://" and appends a query and a fragment, each holding a distinctive
  // token that is searched for in the error texts below.
  auto address = [&](const std::string& origin, const std::string& path) {
    auto at = origin.find("://") + 3;
    return origin.substr(0, at) + "ad4min:pa55word@" + origin.substr(at) + path + "?sig=s3cret&code=c0de#fr4gment";
  };
  struct Case {
    std::string name;
    HTTPRequest request;
    base::Duration timeout = 5s;
  } cases[] = {
      {"dropped", {.URL = address(server->Origin(), "/drop")}},
      {"timed out", {.URL = address(server->Origin(), "/hang")}, 200ms},
      {"refused", {.URL = address("http://127.0.0.1:1", "/x")}},
      {"bad header", {.URL = address(server->Origin(), "/x"), .Headers = {{"X", "a\rb"}}}},
      {"bad scheme", {.URL = address("ftp://127.0.0.1", "/x")}},
      {"cannot parse", {.URL = "http://ad4min:pa55word@[::1/x?sig=s3cret#fr4gment"}},
  };
  for (const auto& c : cases) {
    HTTPClient client(c.timeout);
    qp_testing::TempDir dir;
    std::vector<std::string> texts;
    auto r = client.Do(kBackground, c.request);
    ASSERT_FALSE(r) << c.name;
    texts.push_back(r.error().Message());
    auto s = client.Stream(kBackground, c.request, {.ConnectTimeout = c.timeout});
    ASSERT_FALSE(s) << c.name;
    texts.push_back(s.error().Message());
    auto d = client.Download(kBackground, c.request, {.Path = dir / "f"});
    ASSERT_FALSE(d) << c.name;
    texts.push_back(d.error().Message());
    for (const auto& t : texts) {
      // "sig=" checks that the query's parameter name does not appear either, not only its value.
      for (auto secret : {"ad4min", "pa55word", "s3cret", "c0de", "fr4gment", "sig="}) {
        EXPECT_EQ(t.find(secret), std::string::npos) << c.name << ": " << t;
      }
    }
    // The redacted form keeps scheme, host, port and path, as shown here for the dropped call.
    if (c.name == "dropped") {
      EXPECT_TRUE(texts[0].starts_with("GET " + server->Origin() + "/drop: ")) << texts[0];
    }
  }
  // Lets the requests held by the /hang script finish before the server goes out of scope.
  server->ReleaseHangs();
}

// A file sent as the body is read while it goes out; a reader that fails or gives less than it
// promised fails the call instead of sending a short body, and a repeat on a fresh connection
// sends the whole file again.
TEST(HTTPClientRequests, BodyFromAFile) {
  qp_testing::TempDir tmp;
  auto server = fake::FakeServer::Start().value();
  server->Route("PUT", "/blob",
                [](const fake::Request& r, const fake::Params&) { return text(fake::Sha256Hex(r.body)); });
  server->Route("GET", "/warm", [](const fake::Request&, const fake::Params&) { return text("ok"); });
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The bytes vary along the file, so a piece sent twice or out of place changes the hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 5);
  qp_testing::WriteFile(tmp / "big", content);
  qp_testing::WriteFile(tmp / "empty", "");
  HTTPClient client(10s);
  for (std::string name : {"big", "empty"}) {
    auto body = FileBody(tmp / name);
    ASSERT_TRUE(body) << body.error().Message();
    auto r =
        client.Do(kBackground, HTTPRequest{.Method = "PUT", .URL = server->Origin() + "/blob", .BodyReader = *body});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, fake::Sha256Hex(name == "big" ? content : "")) << name;
    // The empty file still makes a successful PUT, with a body of zero bytes.
    EXPECT_EQ(server->Requests().back().body_size, name == "big" ? content.size() : 0u);
  }

  // Dropped on a kept-alive connection: PUT is sent again, from the start of the file.
  ASSERT_TRUE(client.Do(kBackground, HTTPRequest{.URL = server->Origin() + "/warm"}));
  server->Script("PUT", "/blob", {.drop = true, .times = 1});
  auto again =
      client.Do(kBackground,
                HTTPRequest{.Method = "PUT", .URL = server->Origin() + "/blob", .BodyReader = *FileBody(tmp / "big")});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Body, fake::Sha256Hex(content));

  // A missing path and a directory both fail, since only a regular file is accepted.
  EXPECT_FALSE(FileBody(tmp / "missing"));
  EXPECT_FALSE(FileBody(tmp.path()));

  struct Case {
    std::string name;
    decltype(HTTPBodyReader::Read) read;  // of a body of 100 bytes
    std::string want;
  } cases[] = {
      {"short", [](std::uint64_t, char*, std::size_t) -> base::Result<std::size_t> { return 0; },
       "request body ended early"},
      {"failing", [](std::uint64_t, char*, std::size_t) -> base::Result<std::size_t> { return base::Fail("disk gone"); },
       "disk gone"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(kBackground, HTTPRequest{.Method = "PUT",
                                                .URL = server->Origin() + "/blob",
                                                .BodyReader = HTTPBodyReader{100, c.read}});
    ASSERT_FALSE(r) << c.name;
    // ends_with, because the reason follows the method-and-address prefix.
    EXPECT_TRUE(r.error().Message().ends_with(c.want)) << r.error().Message();
  }
}

TEST(HTTPClientAnswers, BodyCap) {
  auto server = fake::FakeServer::Start().value();
  // Ten bytes over the default cap, so the default case must truncate.
  const std::string big(kDefaultMaxBody + 10, 'b');
  server->Route("GET", "/big", [&](const fake::Request&, const fake::Params&) { return text(big); });
  server->Route("GET", "/small", [](const fake::Request&, const fake::Params&) { return text("0123456789"); });
  // For example, "/small" with a cap of 9 keeps "012345678" and sets Truncated. A cap of 10 fits
  // exactly and does not. A cap of 0 keeps nothing but is truncated, because the answer had bytes.
  struct Case {
    std::string path;
    std::optional<std::size_t> max;  // none: the default
    std::size_t want_size;
    bool want_truncated;
  } cases[] = {
      {"/big", std::nullopt, kDefaultMaxBody, true},
      {"/small", std::nullopt, 10, false},
      {"/small", 10, 10, false},
      {"/small", 9, 9, true},
      {"/small", 0, 0, true},
  };
  HTTPClient client(10s);
  for (const auto& c : cases) {
    HTTPRequest request{.URL = server->Origin() + c.path};
    if (c.max) request.MaxBody = *c.max;
    auto r = client.Do(kBackground, request);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body.size(), c.want_size) << c.path;
    EXPECT_EQ(r->Truncated, c.want_truncated) << c.path;
    // Compared as a flag: a failure would otherwise print 16 MiB.
    EXPECT_TRUE(r->Body == (c.path == "/big" ? big : std::string("0123456789")).substr(0, c.want_size)) << c.path;
  }
}

TEST(HTTPClientStream, HeadersThenBody) {
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/events", [](const fake::Request&, const fake::Params&) {
    return fake::Response{.status = 201, .headers = {{"X-Kind", "events"}}, .body = "data: one\n\ndata: two\n\n"};
  });
  // The Location header is never followed. The count of "/events" requests stays at 1, the one
  // made by the first part of the test.
  server->Script("GET", "/interim", {.status = 302, .headers = {{"Location", "/events"}}, .body = "moved"});
  HTTPClient client(5s);

  std::vector<std::string> calls;
  std::string body;
  StreamHandler handler{
      .OnHeaders =
          [&](int status, const HTTPHeaders& headers) {
            calls.push_back("headers " + std::to_string(status) + " " +
                            HTTPResponse{.Headers = headers}.Header("x-kind"));
            return true;
          },
      .OnData =
          [&](std::string_view chunk) {
            EXPECT_FALSE(chunk.empty());
            // Consecutive pieces collapse into one "data" entry, so the check does not depend on
            // how the body was split.
            if (calls.empty() || calls.back() != "data") calls.push_back("data");
            body += chunk;
            return true;
          },
  };
  ASSERT_TRUE(client.Stream(kBackground, {.URL = server->Origin() + "/events"}, handler));
  EXPECT_EQ(calls, (std::vector<std::string>{"headers 201 events", "data"}));
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");

  // A redirect is an answer like any other; OnHeaders may decline its body.
  calls.clear();
  body.clear();
  handler.OnHeaders = [&](int status, const HTTPHeaders&) {
    calls.push_back("headers " + std::to_string(status));
    // Declines the 302, so "moved" never reaches OnData, and Stream still succeeds.
    return status == 200;
  };
  ASSERT_TRUE(client.Stream(kBackground, {.URL = server->Origin() + "/interim"}, handler));
  EXPECT_EQ(calls, (std::vector<std::string>{"headers 302"}));
  EXPECT_EQ(body, "");
  EXPECT_TRUE(server->Requests("GET", "/events").size() == 1u);
}

TEST(HTTPClientStream, ConnectTimeOutOnTheClientsClock) {
  auto server = fake::FakeServer::Start().value();
  server->Script("GET", "/events", {.hang = true});
  base::FakeClock clock;
  // The client's own total time-out does not apply to a stream.
  HTTPClient client(1s, clock);
  base::Result<void> r;
  // Atomic because the caller thread writes it while the test thread reads it.
  std::atomic<bool> returned{false};
  {
    std::jthread caller([&] {
      r = client.Stream(kBackground, {.URL = server->Origin() + "/events?k=secret"},
                        {.OnData = [](std::string_view) { return true; }, .ConnectTimeout = 20s});
      returned = true;
    });
    // The test waits until the request is at the server and the client has set its timer on the
    // fake clock, so the advances below are sure to reach that timer.
    ASSERT_TRUE(server->WaitForRequests(1));
    ASSERT_TRUE(clock.WaitForTimers(1));
    // One millisecond short of the 20 s limit, the call must still be running.
    clock.Advance(20s - 1ms);
    EXPECT_FALSE(returned.load());
    // This reaches 20 s. Leaving the block joins the caller, so r is set before it is read.
    clock.Advance(1ms);
  }
  server->ReleaseHangs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().Message();
  // The query's "secret" is left out, the limit is given as 20000 ms, and the client's 1 s total
  // played no part.
  EXPECT_EQ(r.error().Message(), "GET " + server->Origin() + "/events: no answer within 20000 ms");
}

TEST(HTTPClientDownload, SavesA2xxBodyInPlace) {
  auto server = fake::FakeServer::Start().value();
  const std::string content(300000, 'z');
  server->Route("GET", "/bundle.zip", [&](const fake::Request&, const fake::Params&) { return text(content); });
  qp_testing::TempDir dir;
  // With umask 0, creation modes are not narrowed, so a 0600 result shows that the mode was set
  // explicitly.
  const mode_t old_umask = ::umask(0);  // the mode must not depend on it
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  auto r = HTTPClient(10s).Download(
      kBackground, {.URL = server->Origin() + "/bundle.zip"},
      {.Path = dir / "bundle.zip",
       .Progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) { progress.emplace_back(got, total); }});
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(r->Saved);
  EXPECT_EQ(r->Bytes, content.size());
  EXPECT_EQ(r->Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(qp_testing::ReadFile(dir / "bundle.zip"), content);
  EXPECT_EQ(fs::status(dir / "bundle.zip").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Only the target remains, so the temporary file was renamed into place rather than left beside
  // it.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"bundle.zip"});
  ASSERT_FALSE(progress.empty());
  // The last call reports every byte received, along with the length stated in Content-Length.
  EXPECT_EQ(progress.back(),
            std::make_pair(std::uint64_t{content.size()}, std::optional<std::uint64_t>(content.size())));
  // Received counts must rise strictly, so no two calls report the same count.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);
}

TEST(HTTPClientDownload, NothingIsWrittenUnlessA2xxAnswerIsComplete) {
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/f", [](const fake::Request&, const fake::Params&) { return text("0123456789"); });
  server->Script("GET", "/missing", {.status = 404, .body = "not here"});
  server->Script("GET", "/dropped", {.drop = true});
  // States 100 bytes, sends 3 and closes.
  auto short_body = RawServer::Answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true);
  const std::string old = "the old content";
  struct Case {
    std::string name;
    std::string url;
    DownloadTarget target;
    // For example, "over the cap" sends a 10-byte body against a MaxBytes of 9 and must fail with
    // TooLarge. "declined" answers 200 but saves nothing.
    std::string want_error;  // part of the text; "" for a result without a saved file
    int want_status = 0;
    bool too_large = false;
  } cases[] = {
      {"404", server->Origin() + "/missing", {}, "", 404},
      {"declined", server->Origin() + "/f", {.OnHeaders = [](int, const HTTPHeaders&) { return false; }}, "", 200},
      {"over the cap", server->Origin() + "/f", {.MaxBytes = 9}, "answer larger than 9 bytes", 0, true},
      {"dropped", server->Origin() + "/dropped", {}, "GET " + server->Origin() + "/dropped: "},
      {"short", short_body->Origin() + "/f", {}, "GET " + short_body->Origin() + "/f: "},
  };
  // Taken by reference because each case's target path is set here.
  for (auto& c : cases) {
    qp_testing::TempDir dir;
    qp_testing::WriteFile(dir / "target", old);
    c.target.Path = dir / "target";
    auto r = HTTPClient(5s).Download(kBackground, {.URL = c.url}, c.target);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->StatusCode, c.want_status) << c.name;
      EXPECT_FALSE(r->Saved) << c.name;
      EXPECT_EQ(r->Bytes, 0u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Is(TooLarge()), c.too_large) << c.name;
    }
    // In every case, successful or failed, the old content stays and no temporary file is left.
    EXPECT_EQ(qp_testing::ReadFile(dir / "target"), old) << c.name;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"target"}) << c.name;
  }

  // A folder that does not exist is an error, not a crash.
  qp_testing::TempDir dir;
  auto r = HTTPClient(5s).Download(kBackground, {.URL = server->Origin() + "/f"}, {.Path = dir / "no" / "f"});
  ASSERT_FALSE(r);
  // The missing folder surfaces as a not-exist error.
  EXPECT_TRUE(r.error().IsNotExist()) << r.error().Message();
}

// How a call is ended in the prompt-return tests: by cancelling its context or by its own limit,
// 200 ms after it started.
enum class Ending { kDoCancelled, kDoTimedOut, kStreamTimedOut, kDownloadCancelled };

struct Ended {
  base::Result<void> result;
  std::chrono::steady_clock::duration took;
};

// In the cancelled cases a real timer cancels ctx after 200 ms while the client allows 60 s, so
// only cancellation can end the call in time. The timed-out cases rely on the client's 200 ms
// total or the stream's 200 ms limits instead.
Ended endAfter200ms(Ending how, const HTTPRequest& request, const fs::path& download_to) {
  auto [ctx, cancel] = base::WithCancel(kBackground);
  std::shared_ptr<base::Timer> timer;
  if (how == Ending::kDoCancelled || how == Ending::kDownloadCancelled) {
    timer = base::RealClock().AfterFunc(200ms, cancel);
  }
  auto start = std::chrono::steady_clock::now();
  base::Result<void> r;
  switch (how) {
    case Ending::kDoCancelled:
      if (auto d = HTTPClient(60s).Do(ctx, request); !d) r = base::Fail(d.error());
      break;
    case Ending::kDoTimedOut:
      if (auto d = HTTPClient(200ms).Do(ctx, request); !d) r = base::Fail(d.error());
      break;
    case Ending::kStreamTimedOut:
      r = HTTPClient(60s).Stream(ctx, request, {.ConnectTimeout = 200ms, .IdleTimeout = 200ms});
      break;
    case Ending::kDownloadCancelled:
      if (auto d = HTTPClient(60s).Download(ctx, request, {.Path = download_to}); !d) r = base::Fail(d.error());
      break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The timer is stopped so it cannot fire after the call. cancel() then ends ctx in every case.
  if (timer) timer->Stop();
  cancel();
  return {std::move(r), took};
}

// Ends every kind of call 200 ms in, while it waits in `request`'s phase, and checks that each
// returns promptly with the reason it was ended for.
void expectPromptEnds(const std::string& phase, const HTTPRequest& request) {
  for (auto how : {Ending::kDoCancelled, Ending::kDoTimedOut, Ending::kStreamTimedOut, Ending::kDownloadCancelled}) {
    SCOPED_TRACE(phase + ", ending " + std::to_string(static_cast<int>(how)));
    qp_testing::TempDir dir;
    auto [r, took] = endAfter200ms(how, request, dir / "f");
    ASSERT_FALSE(r);
    bool cancelled = how == Ending::kDoCancelled || how == Ending::kDownloadCancelled;
    // Cancelled calls must report Canceled, and calls ended by a limit must report
    // DeadlineExceeded.
    EXPECT_TRUE(r.error().Is(cancelled ? base::Canceled() : base::DeadlineExceeded())) << r.error().Message();
    // The fault this guards against took the resolver's or the server's full time (10 s and more);
    // a loaded machine may take seconds to tear a call down, so the bound stays just below that.
    EXPECT_LT(took, 8s) << r.error().Message();
    // Even a Download ended midway leaves no temporary file.
    EXPECT_TRUE(listing(dir.path()).empty());
  }
}

TEST(HTTPClientEnds, PromptlyInEveryPhase) {
  auto silent = RawServer::Silent();
  auto half = RawServer::Answering("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
  // TCP connects, but the TLS handshake never hears back.
  expectPromptEnds("TLS handshake", {.URL = silent->Origin("https") + "/x"});
  // The request goes out and no answer ever comes.
  expectPromptEnds("waiting for the answer", {.URL = silent->Origin() + "/x"});
  // 64 MiB cannot fit in the socket buffers of a peer that never reads, so the call waits while
  // sending.
  expectPromptEnds("sending", {.Method = "PUT", .URL = silent->Origin() + "/x", .Body = std::string(64u << 20, 'p')});
  // Headers arrive with 3 of the 1000 stated bytes, then the connection is held open, so reading
  // the body stalls.
  expectPromptEnds("reading the body", {.URL = half->Origin() + "/x"});
}

// Set in the child that runs the name-lookup test inside namespaces of its own.
constexpr const char* kLookupChild = "QP_HUNG_RESOLVER_CHILD";

// In the child: the loopback interface up, a UDP socket on 127.0.0.1:53 that never answers, and
// resolv.conf and nsswitch.conf bind-mounted so that every lookup asks it and nothing else.
// Returns the socket, which receives the lookups' queries.
int setUpHungResolver(const fs::path& dir) {
  // One socket serves both for the interface ioctls and as the resolver. In a new network
  // namespace, loopback starts down.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // A single attempt with a 10 s time-out, so a call that waits out the lookup goes past the 8 s
  // bound in expectPromptEnds.
  qp_testing::WriteFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
  // Only DNS is asked, so /etc/hosts cannot answer the lookup.
  qp_testing::WriteFile(dir / "nsswitch.conf", "hosts: dns\n");
  for (auto name : {"resolv.conf", "nsswitch.conf"}) {
    auto target = fs::path("/etc") / name;
    // These mounts are made inside the child's own mount namespace.
    if (::mount((dir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
  }
  // A name-service cache daemon would answer from outside the namespace.
  if (fs::exists("/run/nscd") && ::mount("tmpfs", "/run/nscd", "tmpfs", 0, nullptr) != 0) return -1;
  // The caller reads the queued queries from this socket to prove the lookups reached it.
  return s;
}

// Runs this test again in a child process with mount and network namespaces of its own (the
// name server must be on port 53 and no lookup may leave the machine); true when it passed.
testing::AssertionResult runInNamespaces(const std::string& test_name) {
  // Spawns args[0] by path, with no PATH search. For the probe run, output goes to /dev/null. The
  // result is the exit code, 128 plus the signal number, or -1 if spawning or waiting failed.
  auto run = [](std::vector<std::string> args, bool child) -> int {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      // No proxy may take the lookup elsewhere.
      if (kv.find("proxy=") != std::string_view::npos || kv.find("PROXY=") != std::string_view::npos) continue;
      env_text.emplace_back(kv);
    }
    if (child) env_text.push_back(std::string(kLookupChild) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!child) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  // The running test binary, so the child can run itself again.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Probing with /bin/true first tells a place that cannot make namespaces apart from a test that
  // failed.
  if (run({"/usr/bin/unshare", "--mount", "--net", "--", "/bin/true"}, false) != 0) {
    return testing::AssertionFailure() << "cannot make namespaces here (needs root and unshare(1))";
  }
  // The filter runs only this test in the child. Its output is kept so that failures show.
  int rc = run({"/usr/bin/unshare", "--mount", "--net", "--", self, "--gtest_filter=" + test_name}, true);
  if (rc != 0) return testing::AssertionFailure() << "the child run failed with " << rc;
  return testing::AssertionSuccess();
}

TEST(HTTPClientEnds, PromptlyDuringAHungNameLookup) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // In the parent, the work is handed to the child and the test returns; only the child, marked by
  // kLookupChild, runs the body below.
  if (std::getenv(kLookupChild) == nullptr) {
    EXPECT_TRUE(runInNamespaces(std::string(info->test_suite_name()) + "." + info->name()));
    return;
  }
  qp_testing::TempDir dir;
  int resolver = setUpHungResolver(dir.path());
  // errno is the one left by the setup step that failed.
  ASSERT_GE(resolver, 0) << std::strerror(errno);
  expectPromptEnds("name lookup", {.URL = "http://hung.example/x"});
  // The calls really did wait on the resolver.
  char query[512];
  // MSG_DONTWAIT: a query must already be queued, since recv otherwise fails at once.
  EXPECT_GT(::recv(resolver, query, sizeof query, MSG_DONTWAIT), 0);
  ::close(resolver);
}

}  // namespace
}  // namespace sablekit::session
