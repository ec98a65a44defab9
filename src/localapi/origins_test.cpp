/*
 * Tests Origins and MatchOrigin: the built-in patterns against well-formed and hostile origin
 * texts, the loopback owner check through a recording hook and through real sockets, the beta
 * hosting-platform patterns, single configured patterns, and replacing the configured list, also
 * while another thread reads it. The Origins objects are built from BuiltInOrigins directly, so
 * results do not depend on UseAppEngineOrigins.
 */
#include "src/localapi/origins.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/log_records.h"

namespace quillpost::localapi {
namespace {

// One origin text and whether Allowed must admit it.
struct Case {
  std::string origin;
  bool allowed;
};

void expectAll(const Origins& o, const std::vector<Case>& cases) {
  // The origin is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(o.Allowed(c.origin), c.allowed) << c.origin;
}

TEST(OriginsTest, BuiltInPatternsAndHostileOrigins) {
  Origins o(BuiltInOrigins(false), {});
  // The hook admits every loopback server, so only parsing and matching decide here.
  o.LoopbackIsOurs = [](std::string_view, std::uint16_t) { return true; };  // patterns only here
  // ":443" fails because the pattern names no port while the origin's port text is "443", and
  // "[::1]" fails because no built-in pattern names that host.
  expectAll(o, {
                   {"https://vantorium.example", true},
                   {"https://VANTORIUM.example", true},
                   {"https://app.vantorium.example", true},
                   {"https://a.b.vantorium.example", true},  // any depth
                   {"http://localhost", true},
                   {"http://localhost:5173", true},
                   {"http://127.0.0.1:8080", true},
                   {"https://vantorium.example:443", false},  // explicit default port
                   {"https://vantorium.example/", false},     // a path
                   {"http://app.vantorium.example", false},   // scheme
                   {"https://localhost:3000", false},
                   {"http://[::1]:8080", false},  // no built-in pattern names it
                   {"null", false},
                   {"", false},
                   {"file://", false},
                   {"ws://localhost:1", false},
                   {"https://evilvantorium.example", false},          // suffix without the dot
                   {"https://vantorium.example.evil.test", false},    // suffix as a prefix
                   {"https://vantorium.example.", false},             // trailing dot
                   {"https://evil.test#.vantorium.example", false},   // fragment
                   {"https://evil.test?.vantorium.example", false},   // query
                   {"https://evil.test%2evantorium.example", false},  // escaped dot
                   {"https://user@app.vantorium.example", false},     // user-info
                   {"https://vantorium.example@evil.test", false},    // user-info, foreign host
                   {"https://.vantorium.example", false},             // empty label before the suffix
                   {"http://localhost.evil.test", false},
                   {"http://127.0.0.1.evil.test:80", false},
                   {"https://app.vantorium.example\r\nX: y", false},  // header injection
                   {" https://vantorium.example", false},
               });
}

// A loopback origin is admitted only while the server at its port is ours: the check is asked
// with the origin's host and port (the scheme's default when it names none), and a refusal is
// warned about once per origin.
TEST(OriginsTest, LoopbackOriginsOnlyWhileTheirServerIsOurs) {
  Origins o(BuiltInOrigins(false), {});
  auto records = std::make_shared<qp_testing::LogRecords>();
  // Warnings go to the test's record store so they can be counted below.
  o.Log = sablekit::log::Logger(records);
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  // Records each question and admits only port 5173.
  o.LoopbackIsOurs = [&](std::string_view host, std::uint16_t port) {
    asked.emplace_back(std::string(host), port);
    return port == 5173;
  };
  expectAll(o, {
                   {"http://localhost:5173", true},
                   {"http://LOCALHOST:5173", true},
                   {"http://127.0.0.1:5173", true},
                   {"http://localhost:8080", false},
                   {"http://localhost", false},
                   {"http://127.0.0.1:8080", false},
                   {"http://127.0.0.1:8080", false},
                   {"https://app.vantorium.example", true},  // not loopback: not asked
               });
  const std::vector<std::pair<std::string, std::uint16_t>> want = {
      {"localhost", 5173}, {"localhost", 5173}, {"127.0.0.1", 5173}, {"localhost", 8080},
      {"localhost", 80},   {"127.0.0.1", 8080}, {"127.0.0.1", 8080}};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(records->Count("origin refused: its loopback server does not belong to this user"), 3);
}

// The real owners: our own listener admits its origin, a port nobody listens on does not, nor one
// another user listens on.
TEST(OriginsTest, LoopbackOriginsByTheKernelsSocketOwners) {
  Origins o(BuiltInOrigins(false), {});
  // No hook is set, so the platform's socket-owner lookup decides; warnings go to a throwaway
  // record store.
  o.Log = sablekit::log::Logger(std::make_shared<qp_testing::LogRecords>());
  auto listen = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) return std::pair{-1, 0};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The address was zeroed, port included, so the kernel picked a free port, which getsockname
    // reads back.
    return std::pair{fd, static_cast<int>(ntohs(sa.sin_port))};
  };
  auto [ours, ourPort] = listen();
  ASSERT_GE(ours, 0);
  EXPECT_TRUE(o.Allowed("http://127.0.0.1:" + std::to_string(ourPort)));
  // The localhost origin is expected to reach the same IPv4 listener as 127.0.0.1.
  EXPECT_TRUE(o.Allowed("http://localhost:" + std::to_string(ourPort)));
  ::close(ours);
  // Once the socket is closed, nothing of ours listens there and the origin is refused.
  EXPECT_FALSE(o.Allowed("http://127.0.0.1:" + std::to_string(ourPort)));  // nobody listens now

  // Taking another user's ids in the child needs root; without it the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  // portPipe carries the child's port to the parent; stop keeps the child listening until the
  // parent closes its write end.
  int portPipe[2], stop[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only system calls here
    ::close(stop[1]);
    // The group is changed before the user, since after giving up root the setgid would be
    // refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::uint16_t port = ntohs(sa.sin_port);
    // Exit codes 2, 3 and 4 tell which step failed in the child.
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
    // The read returns at end of file once the parent closes stop[1]; the child closed its own
    // write end first so that end of file can arrive.
    char b;
    (void)!::read(stop[0], &b, 1);
    ::_exit(0);
  }
  ::close(stop[0]);
  std::uint16_t theirs = 0;
  // Blocks until the child listens, so the checks below see its server.
  ASSERT_EQ(::read(portPipe[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  // A listener owned by another user refuses the origin under both loopback spellings.
  EXPECT_FALSE(o.Allowed("http://127.0.0.1:" + std::to_string(theirs)));
  EXPECT_FALSE(o.Allowed("http://localhost:" + std::to_string(theirs)));
  ::close(stop[1]);
  ::close(portPipe[0]);
  ::close(portPipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 shows the child got through every step and was released by the closed pipe.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OriginsTest, BetaHostingPlatformPatterns) {
  Origins release(BuiltInOrigins(false), {});
  Origins beta(BuiltInOrigins(true), {});
  // The test expects these to be the hosting-platform hosts that the beta list adds.
  const std::string app = "vantorium-web.apphost.example";
  const std::string test = "vantorium-test.apphost.example";
  EXPECT_TRUE(beta.Allowed("https://" + app));
  EXPECT_TRUE(beta.Allowed("https://v42-dot-" + app));
  EXPECT_TRUE(beta.Allowed("https://" + test));
  EXPECT_TRUE(beta.Allowed("https://pr7-dot-" + test));
  EXPECT_FALSE(beta.Allowed("https://a.v42-dot-" + app));  // two labels before the host
  EXPECT_FALSE(beta.Allowed("https://-dot-" + app));       // nothing before the suffix
  // The release list has no hosting-platform patterns, so both forms are refused.
  EXPECT_FALSE(release.Allowed("https://" + app));
  EXPECT_FALSE(release.Allowed("https://v42-dot-" + app));
}

TEST(OriginsTest, ConfiguredPatterns) {
  struct PatternCase {
    std::string pattern, origin;
    bool match;
  };
  const std::vector<PatternCase> cases = {
      {"https://*", "https://intranet", true},
      {"https://*", "https://intra.net", false},
      {"https://*", "https://intranet:8443", false},
      {"https://docs.corp.test:8443", "https://docs.corp.test:8443", true},
      {"https://docs.corp.test:8443", "https://docs.corp.test", false},
      {"https://docs.corp.test:8443", "https://docs.corp.test:8444", false},
      {"https://docs.corp.test:*", "https://docs.corp.test", true},
      {"https://DOCS.corp.test", "https://docs.CORP.test", true},
      {"HTTPS://docs.corp.test", "https://docs.corp.test", false},  // scheme compared exactly
      {"docs.corp.test", "https://docs.corp.test", false},          // no "://"
      {"https://*.corp.test", "https://corp.test", false},
      {"https://*.corp.test", "https://a.b.corp.test", true},
      {"https://", "https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchOrigin(c.pattern, c.origin), c.match) << c.pattern << " ~ " << c.origin;
}

TEST(OriginsTest, SetReplacesOnlyConfiguredPatterns) {
  // The configured pattern follows the built-in ones.
  Origins o(BuiltInOrigins(false), {"https://docs.corp.test"});
  EXPECT_TRUE(o.Allowed("https://docs.corp.test"));
  o.Set({"https://other.corp.test"});
  EXPECT_FALSE(o.Allowed("https://docs.corp.test"));
  EXPECT_TRUE(o.Allowed("https://other.corp.test"));
  o.Set({});
  // After clearing, exactly the built-in list remains, in its order.
  EXPECT_EQ(o.Patterns(), BuiltInOrigins(false));
  EXPECT_TRUE(o.Allowed("https://vantorium.example"));
}

TEST(OriginsTest, ReadersSeeAWholeListWhileItIsReplaced) {
  Origins o(BuiltInOrigins(false), {"https://a.corp.test", "https://b.corp.test"});
  // The writer flips the order of the same two patterns; a reader that caught a half-built list
  // would miss one of them.
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 2000; ++i) {
      o.Set(i % 2 ? std::vector<std::string>{"https://a.corp.test", "https://b.corp.test"}
                  : std::vector<std::string>{"https://b.corp.test", "https://a.corp.test"});
    }
  });
  // Leaving scope requests the writer's stop and joins it, so it ends even if an ASSERT returns
  // early.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(o.Allowed("https://a.corp.test"));
    ASSERT_TRUE(o.Allowed("https://b.corp.test"));
  }
}

}  // namespace
}  // namespace quillpost::localapi
