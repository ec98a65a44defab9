// The program's one HTTP client (libcurl). Every call has a total time-out, never follows a
// redirect (the redirect answer is the answer), speaks only http and https, takes proxy settings
// from the environment, verifies TLS, and ends promptly when its Context ends. Connections are
// kept for reuse in a process-wide pool that any number of threads share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace sablekit::session {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaders Headers;
  // Sent for every method but GET and HEAD (an empty body as "Content-Length: 0").
  std::string Body;
  // At most this many bytes of the answer's body are read; the rest is left unread.
  std::size_t MaxBody = std::numeric_limits<std::size_t>::max();
};

struct HTTPResponse {
  int StatusCode = 0;
  HTTPHeaders Headers;  // of the final answer, names as sent
  std::string Body;
  bool Truncated = false;  // the body went on past MaxBody

  // The first value of header `name` (compared without case), or "".
  std::string Header(std::string_view name) const;
};

class HTTPClient {
 public:
  // A client whose every call (connecting, sending, the answer's headers and body) must end
  // within `timeout`, measured on `clock`.
  explicit HTTPClient(base::Duration timeout, base::Clock& clock = base::RealClock())
      : timeout_(timeout), clock_(&clock) {}

  // Sends the request and reads the answer. Any status is an answer; errors are transport
  // failures, the time-out and the end of ctx. A header whose name or value holds a control
  // character fails the call before anything is sent. Error texts name the method and the
  // address without its query (which may carry a signature), never a header's value.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request) const;

  base::Duration Timeout() const { return timeout_; }

 private:
  base::Duration timeout_;
  base::Clock* clock_;
};

}  // namespace sablekit::session
