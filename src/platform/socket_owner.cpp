#include "src/platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "src/platform/socket_owner_internal.h"

namespace quillpost::platform {
namespace {

namespace base = sablekit::base;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kStateListen = 0x0A;  // TCP_LISTEN
// The socket tables of a busy machine are a few MiB at most; more is not a table.
constexpr std::size_t kMaxTable = 64u << 20;
// A kernel that does not answer within this is treated as one without the interface.
constexpr int kNetlinkTimeoutSeconds = 2;

// Closes the descriptor it holds.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- The tables under /proc/net ----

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
  if (port.empty() || pec != std::errc() || pp != port.data() + port.size() || p > 0xffff) return false;
  const std::size_t words = v6 ? 4 : 1;
  if (addr.size() != words * 8) return false;
  std::array<std::uint8_t, 16> bytes{};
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

// The file's text; nullopt when it does not exist.
base::Result<std::optional<std::string>> readTable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  FD file(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", path));
    if (n == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTable) return base::Fail("read " + path + ": table too large");
  }
}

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

// ---- The kernel's socket-diagnostics interface ----

Endpoint fromDiag(std::uint8_t family, const __be32* addr, __be16 port) {
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), addr, family == AF_INET6 ? 16 : 4);
  if (family == AF_INET6) return Endpoint::V6(a, ntohs(port));
  return Endpoint::V4({a[0], a[1], a[2], a[3]}, ntohs(port));
}

void toDiag(const Endpoint& e, bool v6, __be32* addr, __be16& port) {
  std::array<std::uint8_t, 16> a{};
  if (v6 && !e.v6) {  // an IPv4 end of an IPv6 pair: its mapped form
    a[10] = a[11] = 0xff;
    std::copy_n(e.addr.begin(), 4, a.begin() + 12);
  } else {
    a = e.addr;
  }
  std::memcpy(addr, a.data(), v6 ? 16 : 4);
  port = htons(e.port);
}

// One request to the kernel: an exact lookup (one answer) or a dump (answers until done). A
// failure carries the kernel's errno.
base::Result<std::vector<TCPRow>> askKernel(const inet_diag_req_v2& req, bool dump,
                                            std::span<const inet_diag_bc_op> bytecode) {
  FD fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "socket diagnostics"));
  timeval tv{kNetlinkTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
    rtattr attr;
    inet_diag_bc_op ops[4];
  } msg{};
  const std::size_t bcBytes = bytecode.size() * sizeof(inet_diag_bc_op);
  if (bytecode.size() > std::size(msg.ops)) return base::Fail("socket diagnostics: filter too long");
  msg.req = req;
  std::size_t len = NLMSG_LENGTH(sizeof msg.req);
  if (!bytecode.empty()) {
    msg.attr.rta_type = INET_DIAG_REQ_BYTECODE;
    msg.attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(bcBytes));
    std::copy(bytecode.begin(), bytecode.end(), msg.ops);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(msg.attr.rta_len);
  }
  msg.nlh.nlmsg_len = static_cast<std::uint32_t>(len);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.nlh.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "socket diagnostics"));
  }

  std::vector<TCPRow> rows;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::FromErrno(n < 0 ? errno : EPROTO, "socket diagnostics"));
    auto done =
        ReadDiagAnswer(std::as_bytes(std::span(buf, static_cast<std::size_t>(n))), msg.nlh.nlmsg_seq, dump, rows);
    if (!done) return std::unexpected(done.error());
    if (*done) return rows;
  }
}

inet_diag_req_v2 diagRequest(std::uint8_t family, std::uint32_t states) {
  inet_diag_req_v2 r{};
  r.sdiag_family = family;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = states;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// The listeners on `port` in the kernel's answer, both families. The kernel keeps to the port
// itself, so the answer stays small however many sockets the machine has.
base::Result<std::vector<TCPRow>> kernelListeners(std::uint16_t port) {
  // Accept when the source port equals `port`: on a match skip to the end (accept), else jump
  // past it (reject); the second op carries the port.
  const inet_diag_bc_op filter[2] = {{INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 3 * sizeof(inet_diag_bc_op)},
                                     {0, 0, port}};
  std::vector<TCPRow> all;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    auto rows = askKernel(diagRequest(family, 1u << kStateListen), true, filter);
    if (!rows) return rows;
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

// Whether the kernel answers socket-diagnostics requests at all, asked once: its "no such
// socket" and "no such interface" are the same error, and only the first may skip the tables.
bool kernelAnswers() {
  static const bool answers = [] {
    return askKernel(diagRequest(AF_INET, 1u << kStateListen), true, {}).has_value();
  }();
  return answers;
}

// The kernel's answer for the socket whose own end is `local` and other end `remote`: its owner,
// or "connection not found"; nullopt when the kernel cannot be asked and the tables must answer.
std::optional<base::Result<uid_t>> kernelOwner(const Endpoint& local, const Endpoint& remote) {
  const bool v6 = local.v6 || remote.v6;
  auto req = diagRequest(v6 ? AF_INET6 : AF_INET, ~0u);
  toDiag(local, v6, req.id.idiag_src, req.id.idiag_sport);
  toDiag(remote, v6, req.id.idiag_dst, req.id.idiag_dport);
  auto rows = askKernel(req, false, {});
  if (rows && !rows->empty()) return rows->front().uid;
  if (!rows && rows.error().IsNotExist() && kernelAnswers()) return base::Fail("connection not found");
  return std::nullopt;
}

// The owner of that socket in the tables.
base::Result<uid_t> ownerIn(const std::vector<TCPRow>& rows, const Endpoint& local, const Endpoint& remote) {
  for (const auto& r : rows) {
    if (!r.listen && r.local == local && r.remote == remote) return r.uid;
  }
  return base::Fail("connection not found");
}

// A connected socket's two ends: {its peer's, its own}.
base::Result<std::pair<Endpoint, Endpoint>> endsOf(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockname"));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getpeername"));
  }
  return std::pair{fromSockaddr(peer), fromSockaddr(self)};
}

// An address text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and port as an endpoint.
std::optional<Endpoint> endpointOf(const std::string& ip, std::uint16_t port) {
  std::array<std::uint8_t, 16> a{};
  if (::inet_pton(AF_INET, ip.c_str(), a.data()) == 1) return Endpoint::V4({a[0], a[1], a[2], a[3]}, port);
  if (::inet_pton(AF_INET6, ip.c_str(), a.data()) == 1) return Endpoint::V6(a, port);
  return std::nullopt;
}

// Whether a host as written in an address names this computer's loopback interface.
bool loopbackHost(std::string_view host) {
  std::string h(host);
  std::ranges::transform(h, h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto e = endpointOf(h, 0);
  if (!e) return false;
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  return e->v6 ? e->addr == loop6 : e->addr[0] == 127;
}

base::Result<std::vector<TCPRow>> tableListeners(std::uint16_t port, const std::string& procNet) {
  auto rows = ReadTCPTables(procNet);
  if (!rows) return rows;
  std::erase_if(*rows, [&](const TCPRow& r) { return !r.listen || r.local.port != port; });
  return rows;
}

}  // namespace

base::Result<bool> ReadDiagAnswer(std::span<const std::byte> datagram, std::uint32_t seq, bool dump,
                                  std::vector<TCPRow>& rows) {
  // Each message is checked against what arrived before it is read. (NLMSG_OK compares the
  // unsigned length with a signed count, which clang warns of.) Copied out, as the datagram need
  // not be aligned for the headers.
  const std::size_t got = datagram.size();
  const std::byte* buf = datagram.data();
  for (std::size_t at = 0; at < got && got - at >= sizeof(nlmsghdr);) {
    nlmsghdr h{};
    std::memcpy(&h, buf + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > got - at) break;
    const std::byte* payload = buf + at + NLMSG_HDRLEN;
    const std::size_t payloadLen = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), got - at);
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (payloadLen < sizeof e) return base::Fail("socket diagnostics: short error");
      std::memcpy(&e.error, payload, sizeof e.error);
      if (e.error == 0) continue;
      // The kernel sends a negated errno; anything else (a positive value, the lowest int, whose
      // negation does not fit) is no errno at all.
      const int err = e.error < 0 && e.error != std::numeric_limits<int>::min() ? -e.error : EPROTO;
      return base::Fail(base::Error::FromErrno(err, "socket diagnostics"));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLen < sizeof(inet_diag_msg)) continue;
    inet_diag_msg m{};
    std::memcpy(&m, payload, sizeof m);
    rows.push_back(TCPRow{.local = fromDiag(m.idiag_family, m.id.idiag_src, m.id.idiag_sport),
                          .remote = fromDiag(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport),
                          .listen = m.idiag_state == kStateListen,
                          .uid = static_cast<uid_t>(m.idiag_uid)});
    if (!dump) return true;
  }
  return false;
}

Identity Identity::Current() {
  // A process's namespace and the overflow uid stay as they are for its life.
  static const std::optional<uid_t> overflow = []() -> std::optional<uid_t> {
    auto words = [](const char* path) {
      std::vector<std::string> out;
      auto text = readTable(path);
      if (!text || !*text) return out;
      std::string_view t = **text;
      for (std::size_t i = 0; i < t.size();) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
        if (j > i) out.emplace_back(t.substr(i, j - i));
        i = j;
      }
      return out;
    };
    // The initial namespace's one line maps every uid to itself.
    if (words("/proc/self/uid_map") == std::vector<std::string>{"0", "0", "4294967295"}) return std::nullopt;
    auto value = words("/proc/sys/kernel/overflowuid");
    unsigned long v = 0;
    if (value.size() == 1) {
      auto [end, ec] = std::from_chars(value[0].data(), value[0].data() + value[0].size(), v);
      if (ec == std::errc() && end == value[0].data() + value[0].size() && v <= 0xffffffffUL) {
        return static_cast<uid_t>(v);
      }
    }
    return uid_t{65534};
  }();
  return Identity{.self = ::geteuid(), .overflow = overflow};
}

base::Result<bool> IsOurs(uid_t owner, const Identity& who) {
  if (who.overflow && (owner == *who.overflow || who.self == *who.overflow)) {
    return base::Fail("the owner is a user this user namespace does not map");
  }
  return owner == who.self;
}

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

base::Result<std::vector<TCPRow>> ParseTCPTable(std::string_view text, bool v6) {
  std::vector<TCPRow> rows;
  bool header = true;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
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
    bool ok = f.size() >= 8 && parseEndpoint(f[1], v6, row.local) && parseEndpoint(f[2], v6, row.remote);
    if (ok) {
      auto [sp, sec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
      auto [up, uec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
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

base::Result<std::vector<TCPRow>> ReadTCPTables(const std::string& procNet) {
  std::vector<TCPRow> all;
  for (bool v6 : {false, true}) {
    const std::string path = procNet + (v6 ? "/tcp6" : "/tcp");
    auto text = readTable(path);
    if (!text) return base::Wrap("socket table: ", text.error());
    if (!*text) {
      if (v6) continue;  // no IPv6 in this kernel: no IPv6 sockets
      return base::Fail("socket table: " + path + " is missing");
    }
    auto rows = ParseTCPTable(**text, v6);
    if (!rows) return std::unexpected(rows.error());
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

base::Result<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote, const SocketTables& where) {
  if (where.netlink) {
    if (auto owner = kernelOwner(local, remote)) return *owner;
  }
  auto rows = ReadTCPTables(where.procNet);
  if (!rows) return std::unexpected(rows.error());
  return ownerIn(*rows, local, remote);
}

base::Result<uid_t> PeerOwner(int fd, const SocketTables& where) {
  auto ends = endsOf(fd);
  if (!ends) return std::unexpected(ends.error());
  // The peer's socket: its own end is our remote end.
  return ConnectionOwner(ends->first, ends->second, where);
}

base::Result<bool> PeerIsOurs(int fd, const SocketTables& where, const Identity& who) {
  return PeersAreOurs(std::span(&fd, 1), where, who).front();
}

std::vector<base::Result<bool>> PeersAreOurs(std::span<const int> fds, const SocketTables& where,
                                             const Identity& who) {
  std::vector<base::Result<bool>> out(fds.size(), false);
  std::vector<std::pair<std::size_t, std::pair<Endpoint, Endpoint>>> fromTables;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto ends = endsOf(fds[i]);
    if (!ends) {
      out[i] = std::unexpected(ends.error());
      continue;
    }
    if (where.netlink) {
      if (auto owner = kernelOwner(ends->first, ends->second)) {
        out[i] = *owner ? IsOurs(**owner, who) : std::unexpected(owner->error());
        continue;
      }
    }
    fromTables.emplace_back(i, *ends);
  }
  if (fromTables.empty()) return out;
  // One read for the whole batch: every connection in it was accepted before the read began.
  auto rows = ReadTCPTables(where.procNet);
  if (!rows) {
    for (const auto& [i, ends] : fromTables) out[i] = std::unexpected(rows.error());
    return out;
  }
  // One pass over the tables, however many rows a flood of connections gives them: each row is
  // looked up among the batch's sockets.
  std::map<std::pair<Endpoint, Endpoint>, std::vector<std::size_t>> wanted;
  for (const auto& [i, ends] : fromTables) {
    out[i] = base::Fail("connection not found");
    wanted[ends].push_back(i);
  }
  for (const auto& r : *rows) {
    if (r.listen) continue;
    auto it = wanted.find({r.local, r.remote});
    if (it == wanted.end()) continue;
    for (std::size_t i : it->second) out[i] = IsOurs(r.uid, who);
    wanted.erase(it);  // the first row wins, as in ownerIn
  }
  return out;
}

base::Result<std::vector<TCPRow>> LoopbackListeners(std::string_view host, std::uint16_t port,
                                                    const SocketTables& where) {
  std::string h(host);
  std::ranges::transform(h, h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool v4 = h == "localhost" || h == "127.0.0.1";
  const bool v6 = h == "localhost" || h == "::1" || h == "[::1]";
  if (!v4 && !v6) return base::Fail("not a loopback host: " + std::string(host));

  base::Result<std::vector<TCPRow>> rows = base::Fail("");
  if (where.netlink) rows = kernelListeners(port);
  if (!where.netlink || !rows) rows = tableListeners(port, where.procNet);
  if (!rows) return rows;

  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  const Endpoint any4 = Endpoint::V4({0, 0, 0, 0}, port), loop4 = Endpoint::V4({127, 0, 0, 1}, port),
                 any6 = Endpoint::V6({}, port), one6 = Endpoint::V6(loop6, port);
  // An IPv6 wildcard listener may take IPv4 connections as well (unless it is IPv6-only, which
  // the tables do not show): it counts for both.
  std::erase_if(*rows, [&](const TCPRow& r) {
    if (!r.listen || r.local.port != port) return true;
    if (r.local == any6) return false;
    if (v4 && (r.local == any4 || r.local == loop4)) return false;
    if (v6 && r.local == one6) return false;
    return true;
  });
  return rows;
}

base::Result<void> CheckLoopbackServer(const base::ConnectedEnds& ends, const SocketTables& where,
                                       const Identity& who) {
  if (!loopbackHost(ends.host)) return {};
  const std::string server = ends.remote_ip + ":" + std::to_string(ends.remote_port);
  auto local = endpointOf(ends.local_ip, ends.local_port);
  auto remote = endpointOf(ends.remote_ip, ends.remote_port);
  if (!local || !remote) return base::Fail("the owner of the server at " + server + " could not be determined");
  // The server's socket: its own end is our remote end.
  auto owner = ConnectionOwner(*remote, *local, where);
  base::Result<bool> ours = owner ? IsOurs(*owner, who) : base::Result<bool>(std::unexpected(owner.error()));
  if (!ours) {
    return base::Fail("the owner of the server at " + server + " could not be determined: " + ours.error().Message());
  }
  if (!*ours) return base::Fail("the server at " + server + " belongs to another user of this computer");
  return {};
}

ServerOwner LoopbackServerOwner(std::string_view host, std::uint16_t port, const SocketTables& where,
                                const Identity& who) {
  auto rows = LoopbackListeners(host, port, where);
  if (!rows) return ServerOwner::Unknown;
  if (rows->empty()) return ServerOwner::NoneListening;
  ServerOwner verdict = ServerOwner::Ours;
  for (const auto& r : *rows) {
    auto ours = IsOurs(r.uid, who);
    if (ours && !*ours) return ServerOwner::AnotherUser;
    if (!ours) verdict = ServerOwner::Unknown;
  }
  return verdict;
}

}  // namespace quillpost::platform
