/*
 * Sends authenticated JSON calls to an HTTP API at a checked origin and logs how each call starts
 * and ends. Session::Validate checks the base URL and the credentials. CallWithTimeout and
 * CallText log "API send", then callAPI builds the request from the session's base URL, token, org
 * ID and user agent, sends it through a new HTTPClient, and turns any status outside 2xx into an
 * HTTPError. A ReceiveEvent on the stack logs "API receive" from its destructor, so every return
 * path writes it. Origin reduces a URL to scheme, lowercase host and any non-default port.
 */
#include "sablekit/session/session.h"

#include <algorithm>
#include <cctype>

#include "sablekit/base/json.h"
#include "sablekit/base/url.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/protocol/protocol.h"

namespace sablekit::session {

namespace {

// The cast to unsigned char keeps tolower's argument in range for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Records "API receive" however the call ends.
struct ReceiveEvent {
  // This is held by reference; both callers declare `id` before the event, so `id` is destroyed
  // after the event's destructor has used it.
  const std::string& id;
  std::string_view method;
  std::string_view endpoint;
  base::Clock& clock;
  // Elapsed time is measured on the same clock as the start, so a fake clock gives fake elapsed
  // time.
  base::MonoTime start;
  // The status stays 0 when no answer arrived, for example on a transport failure.
  int status = 0;
  bool success = false;
  ~ReceiveEvent() {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Since(start)).count();
    debuglog::Event("API receive", "id", id, "method", method, "endpoint", endpoint, "status", status, "success",
                    success, "elapsed_ms", elapsed);
  }
};

}  // namespace

base::Error HTTPError::Make(std::string path, int status) {
  auto detail = std::make_shared<HTTPError>();
  detail->Path = std::move(path);
  detail->StatusCode = status;
  // For path "jobs" and status 404, the message ends "jobs: HTTP 404", and the path and status are
  // also kept as structured detail.
  std::string text = "Vantorium " + detail->Path + ": HTTP " + std::to_string(status);
  return base::Error(std::move(text), std::move(detail));
}

base::Result<void> Session::Validate() const {
  auto url = base::ParseURL(BaseURL);
  // Anything beyond scheme, host and optional port is rejected: user info, a query or force_query,
  // a fragment, any path other than "/", or an opaque form.
  if (!url || url->Hostname().empty() || url->userinfo || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || !(url->path.empty() || url->path == "/") || !url->opaque.empty()) {
    return base::Fail("session URL must be an HTTP(S) origin");
  }
  auto host = url->Hostname();
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (!(url->scheme == "https" || (url->scheme == "http" && loopback))) {
    return base::Fail("session URL requires HTTPS (except loopback development)");
  }
  if (Token.empty() || OrgID.empty()) return base::Fail("session requires token and organization");
  return {};
}

std::string Origin(std::string_view text) {
  auto url = base::ParseURL(text);
  if (!url || url->userinfo || url->Hostname().empty() || (url->scheme != "https" && url->scheme != "http")) {
    // An empty string is the result for any URL that cannot give an origin.
    return "";
  }
  std::string host = lower(url->Hostname());
  std::string port = url->Port();
  if ((url->scheme == "https" && port == "443") || (url->scheme == "http" && port == "80")) port.clear();
  // A colon here can only come from an IPv6 literal, which needs its brackets back before a port
  // is appended.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;
  return url->scheme + "://" + host;
}

base::Result<void> Session::Call(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const base::OrderedJson* request, base::Json* result) const {
  return CallWithTimeout(ctx, method, path, request, result, kCallTimeout);
}

namespace {

// One call to the API; the answer's body when its status is 2xx. `received` records how it ended.
base::Result<std::string> callAPI(const Session& session, const base::Context& ctx, std::string_view method,
                                  std::string_view path, const base::OrderedJson* request, base::Duration timeout,
                                  base::Clock& clock, ReceiveEvent& received) {
  HTTPRequest http;
  http.Method = std::string(method);
  if (request != nullptr) http.Body = base::Marshal(*request);
  std::string base = session.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  http.URL = base + "/api/" + std::string(path);
  http.Headers = {{"Authorization", session.Token},
                  {"X-Org-ID", session.OrgID},
                  {"User-Agent", session.UserAgent},
                  {"Content-Type", "application/json"}};
  http.MaxBody = kMaxAnswer;

  // A new client is made for each call, using the given time-out and the session's clock.
  auto answer = HTTPClient(timeout, clock).Do(ctx, http);
  if (!answer) return base::Fail(answer.error());
  // The status is recorded before the range check so that failing statuses are logged too.
  received.status = answer->StatusCode;
  if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    return base::Fail(HTTPError::Make(std::string(path), answer->StatusCode));
  }
  return std::move(answer->Body);
}

}  // namespace

base::Result<void> Session::CallWithTimeout(const base::Context& ctx, std::string_view method, std::string_view path,
                                            const base::OrderedJson* request, base::Json* result,
                                            base::Duration timeout) const {
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  const std::string id = protocol::ID();
  // Only the log drops the query: "jobs?page=2" is logged as "jobs", while the full path is still
  // sent.
  const std::string_view endpoint = path.substr(0, path.find('?'));
  debuglog::Event("API send", "id", id, "method", method, "endpoint", endpoint);
  ReceiveEvent received{id, method, endpoint, clock, clock.Monotonic()};

  auto body = callAPI(*this, ctx, method, path, request, timeout, clock, received);
  if (!body) return base::Fail(body.error());
  if (result != nullptr) {
    // One JSON value is read; whatever follows it is not looked at.
    auto decoded = base::ParseJsonPrefix(*body);
    // A decode failure leaves `success` false, so the receive event records a failure even though
    // the status was 2xx.
    if (!decoded) return base::Wrap("decode answer of " + std::string(endpoint) + ": ", decoded.error());
    *result = std::move(*decoded);
  }
  received.success = true;
  return {};
}

base::Result<std::string> Session::CallText(const base::Context& ctx, std::string_view method, std::string_view path,
                                            const base::OrderedJson* request, base::Duration timeout) const {
  base::Clock& clock = Clock != nullptr ? *Clock : base::RealClock();
  const std::string id = protocol::ID();
  const std::string_view endpoint = path.substr(0, path.find('?'));
  debuglog::Event("API send", "id", id, "method", method, "endpoint", endpoint);
  ReceiveEvent received{id, method, endpoint, clock, clock.Monotonic()};
  auto body = callAPI(*this, ctx, method, path, request, timeout, clock, received);
  // CallText counts any 2xx body as success, since it does no JSON decoding.
  received.success = body.has_value();
  return body;
}

}  // namespace sablekit::session
