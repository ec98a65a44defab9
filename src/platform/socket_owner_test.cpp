#include "src/platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>

#include "src/platform/socket_owner_internal.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

constexpr uid_t kNobody = 65534;

// A loopback (or wildcard) listener on an OS-picked port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  bool v6 = false;

  explicit Listener(bool ipv6, bool wildcard = false) : v6(ipv6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = fill(ss, 0, wildcard);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  socklen_t fill(sockaddr_storage& ss, std::uint16_t p, bool wildcard = false) const {
    if (v6) {
      auto& s = reinterpret_cast<sockaddr_in6&>(ss);
      s.sin6_family = AF_INET6;
      s.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
      s.sin6_port = htons(p);
      return sizeof s;
    }
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    s.sin_port = htons(p);
    return sizeof s;
  }
  int connectClient() const {
    int c = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = fill(ss, port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
};

// Runs `work` in a child under uid "nobody" and keeps the child alive until `whileAlive` returns.
// The child signals readiness by closing its end of a pipe. Needs root.
void AsNobody(const std::function<void()>& work, const std::function<void()>& whileAlive) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    work();
    ::close(ready[1]);
    char b = 0;
    (void)!::read(hold[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char b = 0;
  (void)!::read(ready[0], &b, 1);
  ::close(ready[0]);
  whileAlive();
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every lookup mode: the kernel first, and the /proc tables alone.
const SocketTables kModes[] = {{.netlink = true}, {.netlink = false}};

// The ends of a connected client socket as the HTTP client reports them, for `host`.
sablekit::base::ConnectedEnds endsOf(int fd, std::string host) {
  sablekit::base::ConnectedEnds e{.host = std::move(host)};
  for (bool local : {true, false}) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
          : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (ss.ss_family == AF_INET6) {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
      ::inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text);
      port = ntohs(s6.sin6_port);
    } else {
      auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &s4.sin_addr, text, sizeof text);
      port = ntohs(s4.sin_port);
    }
    (local ? e.local_ip : e.remote_ip) = text;
    (local ? e.local_port : e.remote_port) = port;
  }
  return e;
}

TEST(SocketOwnerTest, ParsesKernelTables) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:3930 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:3930 01 00000000:00000000 00:00000000 00000000    33        0 2 1 0 20 4 30 10 "
      "-1\n";
  auto rows = ParseTCPTable(v4, false);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].listen);
  EXPECT_EQ((*rows)[0].local, Endpoint::V4({127, 0, 0, 1}, 0x3930));
  EXPECT_EQ((*rows)[1].uid, 33u);
  EXPECT_FALSE((*rows)[1].listen);

  // An IPv6 socket connected to 127.0.0.1 shows the mapped address; it equals the IPv4 endpoint.
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:C351 0000000000000000FFFF00000100007F:3930 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 3 1 0 20 4 30 10 -1\n"
      "   1: 00000000000000000000000001000000:C352 00000000000000000000000001000000:3930 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 4 1 0 20 4 30 10 -1\n";
  auto rows6 = ParseTCPTable(v6, true);
  ASSERT_TRUE(rows6) << rows6.error().Message();
  ASSERT_EQ(rows6->size(), 2u);
  EXPECT_EQ((*rows6)[0].local, Endpoint::V4({127, 0, 0, 1}, 0xC351));
  EXPECT_EQ((*rows6)[0].uid, 1001u);
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  EXPECT_EQ((*rows6)[1].local, Endpoint::V6(loop6, 0xC352));
}

// The kernel's answers as datagrams: messages of a request, refusals with any error value, and
// malformed or foreign messages, none of which may be read past their end or crash the reader.
TEST(SocketOwnerTest, ReadsTheKernelsAnswers) {
  constexpr std::uint32_t kSeq = 7;
  auto message = [](std::uint16_t type, std::uint32_t seq, const void* payload, std::size_t size,
                    std::optional<std::uint32_t> len = std::nullopt) {
    nlmsghdr h{};
    h.nlmsg_len = len.value_or(static_cast<std::uint32_t>(NLMSG_LENGTH(size)));
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(static_cast<const char*>(payload), size);
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
  };
  auto refusal = [&](int error) {
    nlmsgerr e{};
    e.error = error;
    return message(NLMSG_ERROR, kSeq, &e, sizeof e);
  };
  inet_diag_msg row{};
  row.idiag_family = AF_INET;
  row.idiag_state = 1;
  row.idiag_uid = 1000;
  row.id.idiag_sport = htons(14600);
  row.id.idiag_dport = htons(50000);
  row.id.idiag_src[0] = row.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  const std::string socket = message(SOCK_DIAG_BY_FAMILY, kSeq, &row, sizeof row);
  const std::string done = message(NLMSG_DONE, kSeq, "\0\0\0\0", 4);

  struct Case {
    std::string name;
    std::string datagram;
    bool dump;
    std::optional<bool> complete;  // none: an error
    std::size_t rows;
    int errnoValue = 0;  // of the error, when it carries one
  };
  const std::vector<Case> cases = {
      {"a dump's socket and its end", socket + done, true, true, 1},
      {"a dump goes on", socket, true, false, 1},
      {"one socket ends a lookup", socket, false, true, 1},
      {"another request's socket", message(SOCK_DIAG_BY_FAMILY, kSeq + 1, &row, sizeof row), false, false, 0},
      {"an acknowledgement", refusal(0) + done, true, true, 0},
      {"no such socket", refusal(-ENOENT), false, std::nullopt, 0, ENOENT},
      {"the lowest error value", refusal(std::numeric_limits<int>::min()), false, std::nullopt, 0, EPROTO},
      {"a positive error value", refusal(EPERM), false, std::nullopt, 0, EPROTO},
      {"a short refusal", message(NLMSG_ERROR, kSeq, "\xff\xff\xff\xff", 4), false, std::nullopt, 0},
      {"a short socket", message(SOCK_DIAG_BY_FAMILY, kSeq, &row, 8), false, false, 0},
      {"a length past the datagram", message(SOCK_DIAG_BY_FAMILY, kSeq, &row, sizeof row, 4096), false, false, 0},
      {"a length below the header", message(NLMSG_DONE, kSeq, "", 0, 4), false, false, 0},
      {"a cut header", socket.substr(0, 10), false, false, 0},
      {"nothing", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCPRow> rows;
    auto got = ReadDiagAnswer(std::as_bytes(std::span(c.datagram.data(), c.datagram.size())), kSeq, c.dump, rows);
    ASSERT_EQ(got.has_value(), c.complete.has_value()) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.complete);
    } else if (c.errnoValue != 0) {
      EXPECT_EQ(got.error().Code(), std::error_code(c.errnoValue, std::generic_category()));
    }
    ASSERT_EQ(rows.size(), c.rows);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].local, Endpoint::V4({127, 0, 0, 1}, 14600));
      EXPECT_EQ(rows[0].remote, Endpoint::V4({127, 0, 0, 1}, 50000));
      EXPECT_EQ(rows[0].uid, 1000u);
      EXPECT_FALSE(rows[0].listen);
    }
  }
}

TEST(SocketOwnerTest, MalformedRowsFailTheTable) {
  const std::string head = "sl local rem st txrx trwhen retr uid\n";
  for (const char* row : {
           "0: 0100007F:3930 00000000:0000 0A 0:0 0:0 0\n",               // no uid
           "0: 0100007F 00000000:0000 0A 0:0 0:0 0 1000\n",               // no port
           "0: 0100007G:3930 00000000:0000 0A 0:0 0:0 0 1000\n",          // not hex
           "0: 0100007F:3930 00000000:0000 0A 0:0 0:0 0 -5\n",            // negative uid
           "0: 0100007F:193930 00000000:0000 0A 0:0 0:0 0 1000\n",        // port out of range
           "0: 000000000100007F:3930 00000000:0000 0A 0:0 0:0 0 1000\n",  // IPv6 width in the IPv4 table
       }) {
    EXPECT_FALSE(ParseTCPTable(head + row, false)) << row;
  }
}

TEST(SocketOwnerTest, OwnConnectionsOverBothLoopbacksAreOurs) {
  for (const auto& mode : kModes) {
    for (bool v6 : {false, true}) {
      Listener l(v6);
      if (l.fd < 0) {
        ASSERT_TRUE(v6) << "no IPv4 loopback";
        continue;  // a machine without IPv6
      }
      int client = l.connectClient();
      ASSERT_GE(client, 0);
      int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(server, 0);
      auto owner = PeerOwner(server, mode);
      ASSERT_TRUE(owner) << owner.error().Message();
      EXPECT_EQ(*owner, ::geteuid()) << (v6 ? "::1" : "127.0.0.1") << " netlink=" << mode.netlink;
      ::close(client);
      ::close(server);
    }
  }
}

TEST(SocketOwnerTest, IPv6ClientOfAnIPv4ListenerIsFound) {
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) GTEST_SKIP() << "no IPv6";
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(l.port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  for (const auto& mode : kModes) {
    auto owner = PeerOwner(server, mode);
    ASSERT_TRUE(owner) << owner.error().Message();
    EXPECT_EQ(*owner, ::geteuid());
  }
  ::close(client);
  ::close(server);
}

TEST(SocketOwnerTest, MissingIPv6TableIsEmpty) {
  // A kernel booted without IPv6 has no tcp6 table; IPv4 connections are still found.
  Listener l(false);
  int client = l.connectClient();
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  qp_testing::TempDir dir;
  std::ifstream live("/proc/net/tcp");  // a /proc file has no size, so it is read, not copied
  qp_testing::WriteFile(dir / "tcp", std::string(std::istreambuf_iterator<char>(live), {}));
  const SocketTables tablesOnly{.netlink = false, .procNet = dir.path().string()};
  auto owner = PeerOwner(server, tablesOnly);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, ::geteuid());
  auto listeners = LoopbackListeners("127.0.0.1", l.port, tablesOnly);
  ASSERT_TRUE(listeners) << listeners.error().Message();
  EXPECT_EQ(listeners->size(), 1u);

  // Without the IPv4 table, or with a closed socket, nothing is known.
  std::filesystem::remove(dir / "tcp");
  EXPECT_FALSE(PeerOwner(server, tablesOnly));
  for (const auto& mode : kModes) EXPECT_FALSE(PeerOwner(-1, mode));
  ::close(client);
  ::close(server);
}

TEST(SocketOwnerTest, PeerOfAnotherUserIsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  AsNobody(
      [&] {  // only async-signal-safe calls in the child
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(l.port);
        if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
      },
      [&] {
        int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        for (const auto& mode : kModes) {
          auto owner = PeerOwner(server, mode);
          ASSERT_TRUE(owner) << owner.error().Message();
          EXPECT_EQ(*owner, kNobody) << "netlink=" << mode.netlink;
        }
        ::close(server);
      });
}

TEST(SocketOwnerTest, LoopbackListenersByHost) {
  Listener v4(false), v6(true);
  ASSERT_GE(v4.fd, 0);
  for (const auto& mode : kModes) {
    struct Case {
      std::string_view host;
      std::uint16_t port;
      std::size_t want;
    };
    std::vector<Case> cases = {{"127.0.0.1", v4.port, 1}, {"LocalHost", v4.port, 1}, {"::1", v4.port, 0}};
    if (v6.fd >= 0) {
      cases.push_back({"[::1]", v6.port, 1});
      cases.push_back({"localhost", v6.port, 1});
      cases.push_back({"127.0.0.1", v6.port, 0});
    }
    for (const auto& c : cases) {
      auto rows = LoopbackListeners(c.host, c.port, mode);
      ASSERT_TRUE(rows) << c.host << ": " << rows.error().Message();
      EXPECT_EQ(rows->size(), c.want) << c.host << " netlink=" << mode.netlink;
    }
    EXPECT_FALSE(LoopbackListeners("example.com", v4.port, mode));
    EXPECT_FALSE(LoopbackListeners("127.0.0.2", v4.port, mode));
  }
  EXPECT_EQ(LoopbackServerOwner("localhost", v4.port), ServerOwner::Ours);
  EXPECT_EQ(LoopbackServerOwner("127.0.0.1", v4.port), ServerOwner::Ours);
  EXPECT_EQ(LoopbackServerOwner("::1", v4.port), ServerOwner::NoneListening);
  EXPECT_EQ(LoopbackServerOwner("example.com", v4.port), ServerOwner::Unknown);
  if (v6.fd >= 0) {
    EXPECT_EQ(LoopbackServerOwner("[::1]", v6.port), ServerOwner::Ours);
  }

  // A wildcard listener takes loopback connections too.
  Listener any(false, true);
  ASSERT_GE(any.fd, 0);
  EXPECT_EQ(LoopbackServerOwner("127.0.0.1", any.port), ServerOwner::Ours);

  std::uint16_t closed = v4.port;
  {
    Listener gone(false);
    closed = gone.port;
  }
  EXPECT_EQ(LoopbackServerOwner("127.0.0.1", closed), ServerOwner::NoneListening);
}

// In a child as another user: listens on an OS-picked port of `address` and writes the port to `out`.
void listenAndTellPort(in_addr_t address, int out) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 1) != 0) ::_exit(3);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  std::uint16_t port = ntohs(sa.sin_port);
  if (::write(out, &port, sizeof port) != sizeof port) ::_exit(4);
}

TEST(SocketOwnerTest, ListenerOfAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  // Another user's wildcard listener takes loopback connections: the port is not ours.
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  AsNobody(
      [&] { listenAndTellPort(INADDR_ANY, portPipe[1]); },
      [&] {
        std::uint16_t port = 0;
        ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        for (std::string_view host : {"127.0.0.1", "localhost"}) {
          EXPECT_EQ(LoopbackServerOwner(host, port), ServerOwner::AnotherUser) << host;
          for (const auto& mode : kModes) {
            auto rows = LoopbackListeners(host, port, mode);
            ASSERT_TRUE(rows);
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().uid, kNobody);
          }
        }
      });
  ::close(portPipe[0]);
  ::close(portPipe[1]);
}

}  // namespace
}  // namespace quillpost::platform

namespace quillpost::platform {
namespace {

// A connection to a loopback host passes only when the server's socket is this user's; an owner
// that cannot be found is refused; other hosts are not looked at.
TEST(SocketOwnerTest, ConnectionsToLoopbackServersMustReachOurs) {
  Listener ours(false);
  ASSERT_GE(ours.fd, 0);
  int client = ours.connectClient();
  ASSERT_GE(client, 0);
  int server = ::accept4(ours.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  auto gone = endsOf(client, "127.0.0.1");
  gone.remote_port = 1;  // nothing of this connection is there
  const std::string goneServer = "127.0.0.1:1";
  struct Case {
    std::string name;
    sablekit::base::ConnectedEnds ends;
    std::string error;  // "" when allowed
  };
  const std::vector<Case> cases = {
      {"our server", endsOf(client, "127.0.0.1"), ""},
      {"our server by name", endsOf(client, "LocalHost"), ""},
      {"not a loopback host", endsOf(client, "example.com"), ""},
      {"owner not found", gone, "the owner of the server at " + goneServer + " could not be determined"},
      {"not an address", {.host = "localhost", .local_ip = "x", .remote_ip = "y"},
       "the owner of the server at y:0 could not be determined"},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (mode.netlink ? " (kernel)" : " (tables)"));
      auto r = CheckLoopbackServer(c.ends, mode);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
      }
    }
  }
  ::close(client);
  ::close(server);
}

TEST(SocketOwnerTest, ConnectionsToAnotherUsersServerAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another uid";
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  AsNobody(
      [&] { listenAndTellPort(INADDR_LOOPBACK, portPipe[1]); },
      [&] {
        std::uint16_t port = 0;
        ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        for (const auto& mode : kModes) {
          auto r = CheckLoopbackServer(endsOf(c, "localhost"), mode);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().Message(),
                    "the server at 127.0.0.1:" + std::to_string(port) + " belongs to another user of this computer");
        }
        ::close(c);
      });
  ::close(portPipe[0]);
  ::close(portPipe[1]);
}

// In a user namespace without a uid map the kernel shows every unmapped uid, ours included, as
// the overflow uid: an owner shown so is unknown, and so refused, on either side of the comparison.
TEST(SocketOwnerTest, TheOverflowUidIsNobodyInParticular) {
  struct Case {
    uid_t owner;
    Identity who;
    std::optional<bool> ours;  // nullopt: unknown
  };
  const Case cases[] = {
      {1000, {.self = 1000, .overflow = 65534}, true},
      {1001, {.self = 1000, .overflow = 65534}, false},
      {65534, {.self = 65534, .overflow = 65534}, std::nullopt},  // our own socket, seen unmapped
      {65534, {.self = 1000, .overflow = 65534}, std::nullopt},   // an unmapped owner
      {1000, {.self = 65534, .overflow = 65534}, std::nullopt},   // we are unmapped
      {70000, {.self = 70000, .overflow = 70000}, std::nullopt},  // a changed overflowuid
      {65534, {.self = 1000, .overflow = std::nullopt}, false},   // every uid mapped: "nobody"
  };
  for (const auto& c : cases) {
    auto r = IsOurs(c.owner, c.who);
    EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, c.ours) << c.owner << " as " << c.who.self;
  }
  // This test runs in the initial namespace or in one that maps only some uids.
  std::ifstream map("/proc/self/uid_map");
  std::string first, second, count;
  map >> first >> second >> count;
  EXPECT_EQ(Identity::Current().overflow.has_value(), !(first == "0" && second == "0" && count == "4294967295"));

  // Our own connection and listener, seen from such a namespace, are nobody's in particular.
  const Identity unmapped{.self = ::geteuid(), .overflow = ::geteuid()};
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  int client = l.connectClient();
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.netlink ? "kernel" : "tables");
    EXPECT_TRUE(PeerIsOurs(server, mode).value_or(false));
    EXPECT_FALSE(PeerIsOurs(server, mode, unmapped));
    EXPECT_TRUE(CheckLoopbackServer(endsOf(client, "127.0.0.1"), mode));
    auto refused = CheckLoopbackServer(endsOf(client, "127.0.0.1"), mode, unmapped);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("could not be determined"));
    EXPECT_EQ(LoopbackServerOwner("127.0.0.1", l.port, mode), ServerOwner::Ours);
    EXPECT_EQ(LoopbackServerOwner("127.0.0.1", l.port, mode, unmapped), ServerOwner::Unknown);
  }
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace quillpost::platform
