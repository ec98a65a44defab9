// The program's one HTTP client (libcurl). It never follows a redirect (the redirect answer is the
// answer), speaks only http and https, takes proxy settings from the environment, verifies TLS
// (peer and host name, TLS 1.2 or later), and ends promptly when its Context ends, in every phase
// of a call, name lookup included. Connections are kept for reuse in a process-wide pool that any
// number of threads share. The process's connection check (base::CheckConnected) runs on every
// connection before a request is sent on it; its refusal is the call's error.
//
// Only idempotent requests (GET, HEAD, PUT, DELETE, OPTIONS) are ever sent twice: when a reused
// connection closes without an answer, libcurl repeats the request on a fresh one. Any other method
// (POST, PATCH, ...) may already have been acted on, so that case fails the call instead, with or
// without a body.
//
// Error texts name the method and the address as scheme, host and path (base::Redacted): never
// user-info, query or fragment, which carry passwords, signatures and pairing codes, and never a
// header's value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace sablekit::session {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The most of an answer's body that Do keeps unless the request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = 16u << 20;

// A request body read piece by piece while it is sent, so that a large file never sits in memory.
struct HTTPBodyReader {
  std::uint64_t Size = 0;  // sent as the length; Read must be able to give exactly this many bytes
  // Fills up to n bytes of buf from `offset` of the body and returns how many it filled; 0 before
  // Size is reached fails the call, as does an error. Read from offset 0 again when libcurl repeats
  // the request on a fresh connection.
  std::function<base::Result<std::size_t>(std::uint64_t offset, char* buf, std::size_t n)> Read;
};

// A body read from the regular file at path as it is sent; its size is taken now. The file is
// kept open by the reader (and its copies) until the last of them goes.
base::Result<HTTPBodyReader> FileBody(const std::filesystem::path& path);

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;  // absolute, http or https
  HTTPHeaders Headers;
  // Sent for every method but GET and HEAD (an empty body as "Content-Length: 0").
  std::string Body;
  // Do keeps at most this many bytes of the answer's body. A longer answer is still a success:
  // Body holds its first MaxBody bytes, Truncated is set, and the rest is never read (the connection
  // is closed rather than reused).
  std::size_t MaxBody = kDefaultMaxBody;
  // When its Read is set, the body comes from it instead of Body.
  HTTPBodyReader BodyReader;
};

struct HTTPResponse {
  int StatusCode = 0;
  HTTPHeaders Headers;  // of the final answer, names as sent
  std::string Body;
  bool Truncated = false;  // the body went on past MaxBody

  // The first value of header `name` (compared without case), or "".
  std::string Header(std::string_view name) const;
};

struct HTTPClientOptions {
  // A PEM file of the certificates to trust instead of the system's store; "" for the system's.
  std::string CAFile;
};

// What a streaming call hands its answer to. Both callbacks run on the calling thread; either one
// ends the call, without an error, by returning false.
struct StreamHandler {
  // The status and headers of the final answer (interim 1xx answers are skipped), before any of
  // its body. When unset, every answer's body is read.
  std::function<bool(int status, const HTTPHeaders& headers)> OnHeaders;
  // A piece of the body as it arrived: any size, never empty.
  std::function<bool(std::string_view chunk)> OnData;
  // The most time from the start until the answer's headers are in (name lookup, connecting, the
  // TLS handshake, sending the request, waiting for the answer). Zero or less: no limit.
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  // After the headers, the longest wait for the next piece of the body. Zero or less: no limit.
  base::Duration IdleTimeout = std::chrono::seconds(90);
};

// Where a download's body goes and how much of it is accepted.
struct DownloadTarget {
  // The file to create or replace. Its folder must exist; the body is written to a temporary file
  // beside it, flushed to disk and renamed into place only once a 2xx answer is complete, so a
  // failed or cancelled download leaves neither a partial file nor a changed target.
  std::filesystem::path Path;
  unsigned Mode = 0600;  // set explicitly, not left to the umask
  // A longer body (or a longer stated length) fails the call with TooLarge().
  std::uint64_t MaxBytes = std::uint64_t{64} << 20;
  // Called with a 2xx answer's status and headers before its body is read; false ends the call
  // without an error and without reading or writing anything (Saved stays false).
  std::function<bool(int status, const HTTPHeaders& headers)> OnHeaders;
  // Called on the calling thread after every piece written: bytes so far and the stated length.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> Progress;
};

struct DownloadResult {
  int StatusCode = 0;
  HTTPHeaders Headers;  // of the final answer
  // The body is in place at the target path. Only a 2xx answer is saved: for any other status the
  // body is neither read nor written, and the target is left as it was.
  bool Saved = false;
  std::uint64_t Bytes = 0;  // written to the target

  // The first value of header `name` (compared without case), or "".
  std::string Header(std::string_view name) const;
};

// The error a download wraps when the body is longer than the target's MaxBytes.
const base::Error& TooLarge();

class HTTPClient {
 public:
  // A client whose every call (connecting, sending, the answer's headers and body) must end
  // within `timeout`, measured on `clock`; zero or less means no total time-out. Streaming calls
  // have limits of their own instead (StreamHandler).
  explicit HTTPClient(base::Duration timeout, base::Clock& clock = base::RealClock(), HTTPClientOptions options = {})
      : timeout_(timeout), clock_(&clock), options_(std::move(options)) {}

  // Sends the request and reads the answer (see HTTPRequest::MaxBody). Any status is an answer;
  // errors are transport failures, the time-out and the end of ctx. A header whose name or value
  // holds a control character fails the call before anything is sent.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request) const;

  // Sends the request and hands the answer to `handler` as it arrives, for long-lived answers
  // such as event streams: there is no total time-out, only the handler's connect and idle limits
  // and the end of ctx. Ends without an error when the body ends or a callback stops it.
  base::Result<void> Stream(const base::Context& ctx, const HTTPRequest& request, const StreamHandler& handler) const;

  // Sends the request and writes a 2xx answer's body to `target` as it arrives, under the
  // client's total time-out. Any status is an answer; the file is only written for 2xx.
  base::Result<DownloadResult> Download(const base::Context& ctx, const HTTPRequest& request,
                                        const DownloadTarget& target) const;

  base::Duration Timeout() const { return timeout_; }

 private:
  base::Duration timeout_;
  base::Clock* clock_;
  HTTPClientOptions options_;
};

}  // namespace sablekit::session
