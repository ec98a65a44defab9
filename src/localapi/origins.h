// Which web pages may call the loopback data port: origin patterns, the built-in list for the
// service's own web app and local development, plus the patterns an administrator configured.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/log/log.h"

namespace quillpost::localapi {

// The built-in patterns: the service domain and its subdomains over https, and local development
// pages over http on any port. In beta builds the hosting platform's application hosts follow.
std::vector<std::string> DefaultOrigins();
// Adds the hosting platform's four patterns to the built-in list. Beta builds call it once at
// start-up, before the first NewOrigins.
void UseAppEngineOrigins();
// The built-in list of a beta or a release build, independent of UseAppEngineOrigins.
std::vector<std::string> BuiltInOrigins(bool beta);

// Whether one pattern ("scheme://host[:port]", host may start with "*") admits an origin text.
bool MatchOrigin(std::string_view pattern, std::string_view origin);

// Whether the server listening on a loopback host ("localhost", "127.0.0.1", "::1") and port
// belongs to this user.
using LoopbackOwnerCheck = std::function<bool(std::string_view host, std::uint16_t port)>;

// The allowed origin patterns; safe for concurrent use. Readers see the old or the new list whole.
//
// Every user of the machine can run a server on a loopback port, so an origin on a loopback host
// that a pattern admits is allowed only while the server listening at its port belongs to this
// user; otherwise it is refused with a warning.
class Origins {
 public:
  // Built-in patterns (DefaultOrigins) followed by the configured ones.
  explicit Origins(std::vector<std::string> configured = {});
  // The given built-in list followed by the configured patterns.
  Origins(std::vector<std::string> builtIn, std::vector<std::string> configured);

  // Replaces the configured patterns; the built-in ones stay first.
  void Set(std::vector<std::string> configured);
  // Whether a browser's Origin header names an allowed origin. Anything that is not a bare
  // "http(s)://host[:port]" (a path, user-info, a query, "null") is refused.
  bool Allowed(std::string_view origin) const;
  std::vector<std::string> Patterns() const;

  // Settings: set before the first Allowed, never changed afterwards.
  LoopbackOwnerCheck LoopbackIsOurs;         // empty: the kernel's socket owners
  std::optional<sablekit::log::Logger> Log;  // none: the process's default logger

 private:
  bool loopbackIsOurs(const std::string& origin, std::string_view host, std::uint16_t port) const;

  const std::vector<std::string> builtIn_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> patterns_;  // guarded by mu_
  mutable std::mutex warnedMu_;
  mutable std::set<std::string> warned_;  // origins refused with a warning; guarded by warnedMu_
};

}  // namespace quillpost::localapi
