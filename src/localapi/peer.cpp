/*
 * Finds the uid that owns the far end of a connected TCP socket by reading the kernel's socket
 * tables. InspectPeer takes both ends of the descriptor. ReadTCPTables reads and parses the IPv4
 * and IPv6 tables into rows, and PeerOwner picks the row seen from the peer's side. IPv4-mapped
 * IPv6 addresses are turned into plain IPv4, so a row of either table can match an endpoint of
 * either socket family. An unreadable table or a malformed row fails the whole answer.
 */
#include "src/localapi/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quillpost::localapi {
namespace {

// The ::ffff:0:0/96 prefix of IPv4-mapped addresses, compared against the first 12 bytes in V6.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kStateListen = 0x0A;
// The socket tables of a busy machine are a few MiB at most; more is not a table.
constexpr std::size_t kMaxTable = 64u << 20;

// Requires exactly eight hex digits, all consumed; from_chars into an unsigned value also refuses
// a sign.
bool hexU32(std::string_view s, std::uint32_t& out) {
  if (s.size() != 8) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in host order, the port in hex.
bool parseEndpoint(std::string_view s, bool v6, Endpoint& out) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, colon), port = s.substr(colon + 1);
  unsigned p = 0;
  auto [pp, pec] = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  // The port must be non-empty hex, consumed whole and within 16 bits: "193930" parses to 0x193930
  // and is refused.
  if (port.empty() || pec != std::errc() || pp != port.data() + port.size() || p > 0xffff) return false;
  const std::size_t words = v6 ? 4 : 1;
  // An IPv4 table carries 8 address digits and an IPv6 table 32, so a field of the other width
  // fails here.
  if (addr.size() != words * 8) return false;
  std::array<std::uint8_t, 16> bytes{};
  // Each word's parsed value is copied back as four bytes, which restores the bytes the kernel
  // printed as a host-order word.
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    if (!hexU32(addr.substr(i * 8, 8), w)) return false;
    std::memcpy(bytes.data() + i * 4, &w, 4);  // the kernel prints the word in host order
  }
  if (v6) {
    out = Endpoint::V6(bytes, static_cast<std::uint16_t>(p));
  } else {
    out = Endpoint::V4({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<std::uint16_t>(p));
  }
  return true;
}

// Reads 64 KiB at a time and fails once the text passes kMaxTable; the loop condition keeps the
// last short read, where read() fails but gcount() is non-zero.
base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > kMaxTable) return base::Fail("read " + path + ": table too large");
  }
  if (in.bad()) return base::Fail("read " + path + ": read error");
  return out;
}

// Any family but AF_INET6 is read as sockaddr_in; ports leave network order so they compare with
// the table's parsed values.
Endpoint fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &s6.sin6_addr, 16);
    return Endpoint::V6(a, ntohs(s6.sin6_port));
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
  std::array<std::uint8_t, 4> a{};
  std::memcpy(a.data(), &s4.sin_addr, 4);
  return Endpoint::V4(a, ntohs(s4.sin_port));
}

}  // namespace

// The rest of addr stays zero and v6 false, so the defaulted equality sees every IPv4 endpoint
// alike, however it was made.
Endpoint Endpoint::V4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  Endpoint e;
  std::copy(a.begin(), a.end(), e.addr.begin());
  e.port = port;
  return e;
}

Endpoint Endpoint::V6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin())) return V4({a[12], a[13], a[14], a[15]}, port);
  Endpoint e;
  e.v6 = true;
  e.addr = a;
  e.port = port;
  return e;
}

// The first line is skipped as column titles, blank lines are skipped, and fields split on runs of
// spaces; empty text gives an empty vector.
base::Result<std::vector<TCPRow>> ParseTCPTable(std::string_view text, bool v6) {
  std::vector<TCPRow> rows;
  bool header = true;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counts the title line too, so an error names the row's line in the text.
    ++lineNo;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.empty()) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    TCPRow row;
    unsigned state = 0;
    unsigned long uid = 0;
    // Needs at least eight fields: f[1] and f[2] are the ends, f[3] the hex state, f[7] the
    // decimal uid.
    bool ok = f.size() >= 8 && parseEndpoint(f[1], v6, row.local) && parseEndpoint(f[2], v6, row.remote);
    if (ok) {
      auto [sp, sec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
      auto [up, uec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
      // The uid must fit 32 bits before the cast to uid_t.
      ok = sec == std::errc() && sp == f[3].data() + f[3].size() && uec == std::errc() &&
           up == f[7].data() + f[7].size() && uid <= 0xffffffffUL;
    }
    if (!ok) return base::Fail("socket table: malformed row " + std::to_string(lineNo));
    row.listen = state == kStateListen;
    row.uid = static_cast<uid_t>(uid);
    rows.push_back(row);
  }
  return rows;
}

// IPv4 rows come first, then IPv6; a read failure gets a prefix, a parse failure passes as is.
base::Result<std::vector<TCPRow>> ReadTCPTables(const std::string& procNet) {
  std::vector<TCPRow> all;
  for (bool v6 : {false, true}) {
    auto text = readAll(procNet + (v6 ? "/tcp6" : "/tcp"));
    if (!text) return base::Wrap("socket table: ", text.error());
    auto rows = ParseTCPTable(*text, v6);
    if (!rows) return std::unexpected(rows.error());
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

base::Result<uid_t> PeerOwner(const std::vector<TCPRow>& rows, const Endpoint& local, const Endpoint& remote) {
  for (const auto& r : rows) {
    // The peer's socket lists the peer as local and us as remote, hence the swap; listening rows
    // never match, and the first match wins.
    if (!r.listen && r.local == remote && r.remote == local) return r.uid;
  }
  return base::Fail("peer connection not found");
}

// True when the owner differs from the effective uid. A bad descriptor, an unreadable table or a
// connection missing from the tables each comes back as an error.
base::Result<bool> InspectPeer(int fd, const std::string& procNet) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockname"));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getpeername"));
  }
  auto rows = ReadTCPTables(procNet);
  if (!rows) return std::unexpected(rows.error());
  auto owner = PeerOwner(*rows, fromSockaddr(self), fromSockaddr(peer));
  if (!owner) return std::unexpected(owner.error());
  return *owner != ::geteuid();
}

}  // namespace quillpost::localapi
