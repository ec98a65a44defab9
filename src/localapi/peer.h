// Whose process is at the other end of a loopback TCP connection. Every local user can reach a
// loopback port, so the data port serves only connections whose peer socket belongs to our user.
// On Linux the owner is the uid column of the kernel's socket tables (/proc/net/tcp, tcp6).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::localapi {

namespace base = sablekit::base;

// One end of a TCP connection. IPv4 addresses, also in their IPv6-mapped form, are kept as
// IPv4 ("::ffff:127.0.0.1" equals "127.0.0.1").
struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;

  static Endpoint V4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static Endpoint V6(std::array<std::uint8_t, 16> a, std::uint16_t port);  // maps ::ffff:a.b.c.d to IPv4
  bool operator==(const Endpoint&) const = default;
};

// One row of a socket table.
struct TCPRow {
  Endpoint local;
  Endpoint remote;
  bool listen = false;
  uid_t uid = 0;
};

// Parses the text of /proc/net/tcp or /proc/net/tcp6 (`v6` selects the address width). A
// malformed row fails the whole table: a guess about ownership is worse than no answer.
base::Result<std::vector<TCPRow>> ParseTCPTable(std::string_view text, bool v6);

// Reads both tables from `procNet` ("/proc/net"); a failure of either fails the read.
base::Result<std::vector<TCPRow>> ReadTCPTables(const std::string& procNet = "/proc/net");

// The owner of the peer's side of the connection whose local (our) end is `local` and whose
// remote end is `remote`: the row whose local end is `remote` and whose remote end is `local`.
base::Result<uid_t> PeerOwner(const std::vector<TCPRow>& rows, const Endpoint& local, const Endpoint& remote);

// Whether the peer of the connected socket `fd` belongs to another user than this process's
// effective uid. An error when the owner cannot be determined; callers refuse then.
base::Result<bool> InspectPeer(int fd, const std::string& procNet = "/proc/net");

}  // namespace quillpost::localapi
