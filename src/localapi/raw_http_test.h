// Plain HTTP/1.1 over real loopback sockets for the data port's tests: requests written byte by
// byte as an attacker would, answers read with their headers, and ports held by other sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::localapi::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server ended the connection

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline int dial(int port, bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A hung server fails the test instead of hanging it; a loaded machine may take many seconds to
  // stage and sync a large upload, so the ceiling is generous.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one answer (its Content-Length decides where the body ends).
inline Reply readReply(int fd, std::string& pending) {
  Reply r;
  char buf[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  r.status = std::stoi(status.substr(9, 3));
  for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    pos = next;
  }
  std::size_t len = r.headers.count("content-length") ? std::stoul(r.Header("content-length")) : 0;
  while (pending.size() < len) {
    if (!fill()) return r;
  }
  r.body = pending.substr(0, len);
  pending.erase(0, len);
  return r;
}

inline Reply roundTrip(int port, const std::string& raw, bool v6 = false) {
  int fd = dial(port, v6);
  if (fd < 0) return {};
  sendAll(fd, raw);
  std::string pending;
  Reply r = readReply(fd, pending);
  ::close(fd);
  return r;
}

inline std::string request(std::string_view method, std::string_view target, std::string_view host,
                           const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) raw += "Host: " + std::string(host) + "\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  raw += body;
  return raw;
}

// Holds a port on one loopback address.
struct Squatter {
  int fd = -1;
  Squatter(int port, bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
    }
  }
  ~Squatter() { ::close(fd); }
  bool ok = false;
};

inline bool haveIPv6() {
  Squatter s(0, true);
  return s.ok;
}

// Six ports in a row that both loopbacks can bind now: picked at random below the kernel's
// ephemeral range, so that test processes running side by side rarely meet.
inline int freePortBase() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int base = pick(rng);
    bool free = true;
    for (int p = base; p < base + 6 && free; ++p) {
      free = Squatter(p, false).ok && (!haveIPv6() || Squatter(p, true).ok);
    }
    if (free) return base;
  }
  return 0;
}

}  // namespace quillpost::localapi::testing
