// The credentials of one server connection and the call routine through which the signed-in REST
// calls reach the server's API; also which server addresses are acceptable and how an address is
// reduced to its origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/session/http_client.h"

namespace sablekit::session {

inline constexpr base::Duration kCallTimeout = std::chrono::seconds(15);
// The most of an answer's body that the call routine reads.
inline constexpr std::size_t kMaxAnswer = 8u << 20;

// An answer outside 200 to 299: "Vantorium <path>: HTTP <status>". Find it with
// error.As<HTTPError>().
struct HTTPError : base::ErrorDetail {
  std::string Path;  // as passed to the call routine, query included
  int StatusCode = 0;

  static base::Error Make(std::string path, int status);
};

// A plain value, copied freely and never changed once built.
struct Session {
  std::string BaseURL;    // the server's origin
  std::string Token;      // sent verbatim as "Authorization"
  std::string OrgID;      // sent as "X-Org-ID"
  std::string UserAgent;  // sent as "User-Agent"
  // Times calls and their time-outs; the real clock when null.
  base::Clock* Clock = nullptr;

  // Accepts an HTTPS origin (plain HTTP only on loopback) with a token and an organisation.
  base::Result<void> Validate() const;

  // Calls "<BaseURL>/api/<path>" with `request` (or no body) as JSON, its keys in the order the
  // record put them, and decodes the answer's first JSON value into `result` when one is given.
  // 15 seconds.
  base::Result<void> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const base::OrderedJson* request, base::Json* result) const;
  base::Result<void> CallWithTimeout(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const base::OrderedJson* request, base::Json* result,
                                     base::Duration timeout) const;
  // As CallWithTimeout, but hands back a 2xx answer's body as it was sent, not decoded, for
  // callers that keep the server's answer word for word.
  base::Result<std::string> CallText(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const base::OrderedJson* request, base::Duration timeout) const;
};

// "scheme://host[:port]" of an http(s) address, lower-cased, default port dropped; "" when the
// text is not a usable address.
std::string Origin(std::string_view url);

}  // namespace sablekit::session
