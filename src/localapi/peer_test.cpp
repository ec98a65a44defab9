/*
 * Tests the peer lookup on fixed table text and on live loopback connections. Listener binds a
 * loopback listener on a kernel-picked port and connects clients to it. The parsing tests feed
 * ParseTCPTable literal rows, while the live tests accept a connection and run InspectPeer on the
 * real /proc/net tables or on a partial copy. The cross-user test runs only as root, because it
 * forks a child that drops to another uid.
 */
#include "src/localapi/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "testing/support/temp_dir.h"

namespace quillpost::localapi {
namespace {

// A loopback listener on an OS-picked port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  bool v6 = false;

  explicit Listener(bool ipv6) : v6(ipv6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    // Port 0 lets the kernel pick; the chosen port is read back with getsockname once listening.
    socklen_t len = fill(ss, 0);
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
  // Fills the loopback address of the listener's family with port p in network order and returns
  // that struct's size, for bind and connect alike.
  socklen_t fill(sockaddr_storage& ss, std::uint16_t p) const {
    if (v6) {
      auto& s = reinterpret_cast<sockaddr_in6&>(ss);
      s.sin6_family = AF_INET6;
      s.sin6_addr = in6addr_loopback;
      s.sin6_port = htons(p);
      return sizeof s;
    }
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(p);
    return sizeof s;
  }
  // Returns -1, after closing the socket, when connect fails.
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

TEST(PeerTest, ParsesKernelTables) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:3930 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:3930 01 00000000:00000000 00:00000000 00000000    33        0 2 1 0 20 4 30 10 "
      "-1\n";
  // Row 0 has state 0A and counts as listening; row 1 is a connection owned by uid 33.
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
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  // A row without the mapped prefix stays an IPv6 endpoint, here one with only its last byte set.
  EXPECT_EQ((*rows6)[1].local, Endpoint::V6(loop6, 0xC352));

  // Our end at port 0x3930 and the peer at 0xC351 match the row that lists 0xC351 as local, so its
  // uid 1001 comes back.
  auto owner = PeerOwner(*rows6, Endpoint::V4({127, 0, 0, 1}, 0x3930), Endpoint::V4({127, 0, 0, 1}, 0xC351));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 1001u);
  // No IPv4 row has local port 0x1111, so the lookup fails with its fixed message.
  auto missing = PeerOwner(*rows, Endpoint::V4({127, 0, 0, 1}, 0x3930), Endpoint::V4({127, 0, 0, 1}, 0x1111));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "peer connection not found");
}

TEST(PeerTest, MalformedRowsFailTheTable) {
  // The title line is skipped, so each case fails only by its own row.
  const std::string head = "sl local rem st txrx trwhen retr uid\n";
  for (const char* row : {
           "0: 0100007F:3930 00000000:0000 0A 0:0 0:0 0\n",               // no uid
           "0: 0100007F 00000000:0000 0A 0:0 0:0 0 1000\n",               // no port
           "0: 0100007G:3930 00000000:0000 0A 0:0 0:0 0 1000\n",          // not hex
           "0: 0100007F:3930 00000000:0000 0A 0:0 0:0 0 -5\n",            // negative uid
           "0: 0100007F:193930 00000000:0000 0A 0:0 0:0 0 1000\n",        // port out of range
           "0: 000000000100007F:3930 00000000:0000 0A 0:0 0:0 0 1000\n",  // IPv6 width in the IPv4 table
       }) {
    // Each flawed row must fail the whole table rather than be dropped.
    EXPECT_FALSE(ParseTCPTable(head + row, false)) << row;
  }
}

TEST(PeerTest, OwnConnectionsOverBothLoopbacksAreNotForeign) {
  // Both ends belong to this process, so the peer must be found and reported as not foreign.
  for (bool v6 : {false, true}) {
    Listener l(v6);
    // Only a missing IPv6 loopback may skip a round; an IPv4 listener must always work.
    if (l.fd < 0) {
      ASSERT_TRUE(v6) << "no IPv4 loopback";
      continue;  // a machine without IPv6
    }
    int client = l.connectClient();
    ASSERT_GE(client, 0);
    int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    auto foreign = InspectPeer(server);
    ASSERT_TRUE(foreign) << foreign.error().Message();
    EXPECT_FALSE(*foreign) << (v6 ? "::1" : "127.0.0.1");
    ::close(client);
    ::close(server);
  }
}

TEST(PeerTest, UnreadableTablesFailClosed) {
  Listener l(false);
  int client = l.connectClient();
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  qp_testing::TempDir dir;
  // Only the IPv4 table: the IPv6 one is missing, and the whole check fails.
  std::filesystem::copy_file("/proc/net/tcp", dir / "tcp");
  EXPECT_FALSE(InspectPeer(server, dir.path().string()));
  // A descriptor of -1 fails at getsockname, before any table is read.
  EXPECT_FALSE(InspectPeer(-1));
  ::close(client);
  ::close(server);
}

TEST(PeerTest, PeerOfAnotherUserIsForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  Listener l(false);
  ASSERT_GE(l.fd, 0);
  int ready[2];
  // The pipe keeps the child, and so its connection, alive until the parent has inspected it.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: drop to "nobody", connect, wait for the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(l.port);
    // Exit codes 2 and 3 tell a failed uid drop from a failed connect in the status checked at the
    // end.
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    char b = 0;
    ::close(ready[1]);
    (void)!::read(ready[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[0]);
  // The accepted socket's peer is the child's socket, owned by the uid set above.
  int server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  auto foreign = InspectPeer(server);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(server);
  // The results are checked only after the child is reaped and the socket closed.
  ASSERT_TRUE(foreign) << foreign.error().Message();
  EXPECT_TRUE(*foreign);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillpost::localapi
