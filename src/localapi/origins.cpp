/*
 * Decides whether a browser's Origin header may call the loopback data port. The origin text is
 * parsed into scheme, lower-cased host and port as written, and refused unless it is a bare
 * http(s) host with an optional port. It is then matched against the pattern list, built-in
 * patterns first and configured ones after. A loopback host passes only while the server at its
 * port belongs to this user, and refusals are logged once per origin, for at most 64 origins.
 */
#include "src/localapi/origins.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

#include "sablekit/base/url.h"
#include "sablekit/pairing/payload.h"
#include "src/platform/socket_owner.h"

namespace quillpost::localapi {
namespace {

namespace base = sablekit::base;
namespace pairing = sablekit::pairing;

// Read by DefaultOrigins, so only Origins objects built after UseAppEngineOrigins get the beta
// hosts.
std::atomic<bool> appEngine{false};
// Warnings for refused loopback origins, each origin once, up to this many per run.
constexpr std::size_t kMaxWarnedOrigins = 64;

// Bytes go through unsigned char so values above 127 never reach std::tolower as negative numbers.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Parsed {
  std::string scheme;
  std::string host;  // lower-case, without brackets
  std::string port;  // as written, "" when none
};

// A host name as an origin can carry it. Refusing everything else keeps escapes, "%2e" and the
// like from reaching the suffix comparison in a form the browser never meant.
bool plainHost(std::string_view host) {
  // The colon stays allowed because the host is kept without brackets, so an IPv6 literal such as
  // "::1" appears bare.
  return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == ':';
  });
}

std::optional<Parsed> parseOrigin(std::string_view origin) {
  auto u = base::ParseURL(origin);
  if (!u) return std::nullopt;
  if (u->scheme != "https" && u->scheme != "http") return std::nullopt;
  if (u->host.empty() || !u->path.empty() || !u->raw_path.empty() || u->userinfo) return std::nullopt;
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() || !u->opaque.empty()) return std::nullopt;
  // The raw text is checked as well, so a "?" or "#" that leaves the parsed fields empty is still
  // refused.
  if (origin.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  Parsed p{u->scheme, lower(u->Hostname()), u->Port()};
  if (!plainHost(p.host)) return std::nullopt;
  return p;
}

bool matchParsed(std::string_view pattern, const Parsed& o) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  if (pattern.substr(0, sep) != o.scheme) return false;
  std::string_view rest = pattern.substr(sep + 3);
  std::string_view hostPat = rest, portPat;
  // The last colon splits off the port pattern; without one the port pattern is empty and admits
  // only an origin that names no port.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hostPat = rest.substr(0, colon);
    portPat = rest.substr(colon + 1);
  }
  if (portPat != "*" && portPat != o.port) return false;
  std::string hp = lower(hostPat);
  if (hp.empty()) return false;
  // The scheme was compared exactly, but the host is lower-cased on both sides.
  if (hp[0] != '*') return hp == o.host;
  std::string_view suffix = std::string_view(hp).substr(1);
  // The host must be strictly longer than the suffix, so "*.corp.test" refuses "corp.test" and
  // ".corp.test".
  if (o.host.size() <= suffix.size() || !o.host.ends_with(suffix)) return false;
  // A suffix starting with a dot admits any depth: "a.b.corp.test" matches "*.corp.test".
  if (!suffix.empty() && suffix[0] == '.') return true;
  // One label only, as in the hosting platform's per-version hosts.
  return o.host.substr(0, o.host.size() - suffix.size()).find('.') == std::string::npos;
}

bool isLoopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The origin's port: its explicit one, else the scheme's default; none when malformed.
std::optional<std::uint16_t> portOf(const Parsed& o) {
  if (o.port.empty()) return o.scheme == "https" ? 443 : 80;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), v, 10);
  if (ec != std::errc() || p != o.port.data() + o.port.size() || v == 0 || v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::vector<std::string> BuiltInOrigins(bool beta) {
  std::string domain(pairing::kServiceDomain);
  // The loopback patterns take any port, so for them the owner check alone decides.
  std::vector<std::string> out{"https://" + domain, "https://*." + domain, "http://localhost:*", "http://127.0.0.1:*"};
  if (beta) {
    for (std::string_view host : {pairing::kProductionAppHost, pairing::kTestAppHost}) {
      out.push_back("https://" + std::string(host));
      out.push_back("https://*-dot-" + std::string(host));
    }
  }
  return out;
}

std::vector<std::string> DefaultOrigins() { return BuiltInOrigins(appEngine.load()); }

void UseAppEngineOrigins() { appEngine.store(true); }

bool MatchOrigin(std::string_view pattern, std::string_view origin) {
  auto o = parseOrigin(origin);
  return o && matchParsed(pattern, *o);
}

Origins::Origins(std::vector<std::string> configured) : Origins(DefaultOrigins(), std::move(configured)) {}

Origins::Origins(std::vector<std::string> builtIn, std::vector<std::string> configured) : builtIn_(std::move(builtIn)) {
  Set(std::move(configured));
}

void Origins::Set(std::vector<std::string> configured) {
  // The list is built before locking; after the swap the old list sits in all and is freed only
  // once the lock, destroyed first, is released.
  std::vector<std::string> all = builtIn_;
  all.insert(all.end(), std::make_move_iterator(configured.begin()), std::make_move_iterator(configured.end()));
  std::unique_lock lock(mu_);
  patterns_.swap(all);
}

bool Origins::Allowed(std::string_view origin) const {
  auto o = parseOrigin(origin);
  if (!o) return false;
  {
    std::shared_lock lock(mu_);
    // The shared lock ends here, before the owner check, which may ask the kernel and write a log
    // line.
    if (!std::ranges::any_of(patterns_, [&](const std::string& p) { return matchParsed(p, *o); })) return false;
  }
  if (!isLoopback(o->host)) return true;
  auto port = portOf(*o);
  // A loopback origin whose port cannot be read is refused without asking the owner check.
  return port && loopbackIsOurs(std::string(origin), o->host, *port);
}

bool Origins::loopbackIsOurs(const std::string& origin, std::string_view host, std::uint16_t port) const {
  // When set, the LoopbackIsOurs hook fully replaces the platform's socket-owner lookup.
  if (LoopbackIsOurs ? LoopbackIsOurs(host, port)
                     : platform::LoopbackServerOwner(host, port) == platform::ServerOwner::Ours) {
    return true;
  }
  {
    std::lock_guard lock(warnedMu_);
    // insert fails for an origin already warned about, and after 64 origins no new ones are
    // recorded; the origin is refused either way.
    if (warned_.size() >= kMaxWarnedOrigins || !warned_.insert(origin).second) return false;
  }
  (Log ? *Log : sablekit::log::Default())
      .Warn("origin refused: its loopback server does not belong to this user", {{"origin", origin}});
  return false;
}

std::vector<std::string> Origins::Patterns() const {
  std::shared_lock lock(mu_);
  // A copy is returned, so callers never hold the lock.
  return patterns_;
}

}  // namespace quillpost::localapi
