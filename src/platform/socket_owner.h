// Who owns a TCP socket of this machine. Every local user can reach a loopback port, so a
// loopback peer or server is trusted only when its socket belongs to our user. The kernel's
// socket-diagnostics interface answers for one socket by its exact address pair; the socket
// tables under /proc/net (tcp, tcp6) are the fallback where that interface is unavailable.
#pragma once

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/connect_check.h"
#include "sablekit/base/error.h"

namespace quillpost::platform {

// One end of a TCP connection. IPv4 addresses, also in their IPv6-mapped form, are kept as
// IPv4 ("::ffff:127.0.0.1" equals "127.0.0.1").
struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;

  static Endpoint V4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static Endpoint V6(std::array<std::uint8_t, 16> a, std::uint16_t port);  // maps ::ffff:a.b.c.d to IPv4
  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;
};

// One TCP socket and its owner.
struct TCPRow {
  Endpoint local;
  Endpoint remote;
  bool listen = false;
  uid_t uid = 0;
};

// Parses the text of /proc/net/tcp or /proc/net/tcp6 (`v6` selects the address width). A
// malformed row fails the whole table: a guess about ownership is worse than no answer.
sablekit::base::Result<std::vector<TCPRow>> ParseTCPTable(std::string_view text, bool v6);

// Reads both tables from `procNet`. A missing tcp6 is an empty table (a kernel without IPv6);
// any other failure fails the read.
sablekit::base::Result<std::vector<TCPRow>> ReadTCPTables(const std::string& procNet = "/proc/net");

// Who this process's user is, as the kernel shows socket owners to it.
struct Identity {
  uid_t self = 0;  // the effective uid
  // What the kernel shows for a uid this process's user namespace has no mapping for; none where
  // every uid is mapped (the initial namespace), as the uid then names one real user.
  std::optional<uid_t> overflow;
  // The running process's: its effective uid and, unless /proc/self/uid_map maps every uid,
  // /proc/sys/kernel/overflowuid (65534 when that cannot be read).
  static Identity Current();
};

// Whether a socket owned by `owner` belongs to this user. An error when that cannot be told: in a
// user namespace without a uid map the kernel shows every unmapped uid, this user's own included,
// as the overflow uid, so that uid on either side of the comparison names nobody in particular.
sablekit::base::Result<bool> IsOurs(uid_t owner, const Identity& who = Identity::Current());

// Where the owners are looked up.
struct SocketTables {
  bool netlink = true;                // ask the kernel first; false: only the tables below
  std::string procNet = "/proc/net";  // the tables read when the kernel cannot be asked
};

// The owner of the TCP socket whose own end is `local` and whose other end is `remote`.
sablekit::base::Result<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote,
                                              const SocketTables& where = {});

// The owner of the socket at the other end of the connected loopback socket `fd` (the client of
// an accepted connection). An error when it cannot be determined; callers refuse then.
sablekit::base::Result<uid_t> PeerOwner(int fd, const SocketTables& where = {});

// Whether the other end of the connected loopback socket `fd` belongs to this user; an error when
// that cannot be told (IsOurs).
sablekit::base::Result<bool> PeerIsOurs(int fd, const SocketTables& where = {},
                                        const Identity& who = Identity::Current());
// PeerIsOurs for many sockets at once, answers in their order. Where the kernel cannot be asked,
// one read of the socket tables answers them all: a burst of connections costs one read of
// tables that such a burst makes long, not one read each.
std::vector<sablekit::base::Result<bool>> PeersAreOurs(std::span<const int> fds, const SocketTables& where = {},
                                                       const Identity& who = Identity::Current());

// The TCP sockets listening on `port` that take connections to the loopback `host`
// ("localhost", "127.0.0.1", "::1", "[::1]"), wildcard listeners included. An error for any other
// host, or when the owners cannot be determined.
sablekit::base::Result<std::vector<TCPRow>> LoopbackListeners(std::string_view host, std::uint16_t port,
                                                              const SocketTables& where = {});

// The connection check the program installs (base::SetConnectCheck): a connection to a loopback
// host ("localhost", a name under ".localhost", 127.0.0.0/8, "::1") passes only when the socket it
// reached belongs to this user. Another user's, or an owner that cannot be determined, is refused
// before anything is sent. Other hosts pass unchecked.
sablekit::base::Result<void> CheckLoopbackServer(const sablekit::base::ConnectedEnds& ends,
                                                 const SocketTables& where = {},
                                                 const Identity& who = Identity::Current());

// Who runs the server on a loopback host ("localhost", "127.0.0.1", "::1", "[::1]") and port: every
// TCP socket listening there, wildcard listeners included, must be this user's for it to be ours.
enum class ServerOwner {
  Ours,
  NoneListening,  // nothing listens there
  AnotherUser,    // another user owns a listener there
  Unknown,        // the owners could not be determined (IsOurs), or the host is not a loopback one
};
ServerOwner LoopbackServerOwner(std::string_view host, std::uint16_t port, const SocketTables& where = {},
                                const Identity& who = Identity::Current());

}  // namespace quillpost::platform
