#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sablekit/base/clock.h"
#include "sablekit/base/connect_check.h"
#include "sablekit/events/wire_internal.h"
#include "testing/support/eventually.h"

namespace sablekit::events {
namespace {

// The process's connection check runs once the socket is connected, before the handshake: its
// refusal is the dial's error and the server receives nothing. The server never answers, so a dial
// that skipped the check would wait on it for ever: the deadline turns that into a failure.
TEST(WireTest, TheConnectCheckRunsBeforeTheHandshake) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t port = ntohs(sa.sin_port);
  std::size_t received = 0;
  std::jthread server([&] {  // one connection: counts its bytes until the caller closes it
    int c = ::accept(l, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) received += static_cast<std::size_t>(n);
    if (c >= 0) ::close(c);
  });

  std::vector<base::ConnectedEnds> seen;  // the dial runs one check at a time
  base::SetConnectCheck([&](const base::ConnectedEnds& ends) -> base::Result<void> {
    seen.push_back(ends);
    return base::Fail("not this user's server");
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), qp_testing::kHangLimit);
  auto wire = Wire::Open(ctx, WireOptions{.URL = "ws://localhost:" + std::to_string(port) + "/events", .Token = "secret"});
  base::SetConnectCheck({});
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().Message(),
            "events: dial ws://localhost:" + std::to_string(port) + "/events: connect: not this user's server");
  server.join();
  ::close(l);
  EXPECT_EQ(received, 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "localhost");
  EXPECT_EQ(seen[0].remote_port, port);
  EXPECT_NE(seen[0].local_port, 0);
  EXPECT_TRUE(seen[0].remote_ip == "127.0.0.1" || seen[0].remote_ip == "::1") << seen[0].remote_ip;
}

TEST(Redact, MasksEveryTokenValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"dial wss://h/e?token=abc&x=1: refused", "dial wss://h/e?token=…&x=1: refused"},
      {"?token=a&token=SECRET", "?token=…&token=…"},
      {"?access_token=x&token=SECRET", "?access_token=…&token=…"},
      {R"({"a":"token=1","b":"token=2"} token=3)", R"({"a":"token=…","b":"token=…"} token=…)"},
      {"token=token=SECRET", "token=…"},
      {"token=&token=", "token=…&token=…"},
      {"a token=abc def", "a token=… def"},
      {"token=", "token=…"},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sablekit::events
