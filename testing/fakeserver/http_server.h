// A small HTTP/1.1 server on a loopback address, serving each request through one handler.
// It hides the HTTP library so that code which scripts the fake server compiles quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sablekit/base/error.h"

namespace qp_testing::fakeserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without case), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  std::string query;   // target after "?", raw
  Headers headers;     // as received
  std::string body;
  std::uint64_t connection = 0;  // the connection it arrived on, numbered from 1 in accept order

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// What the connection does with one request.
struct Action {
  Response response;
  std::chrono::milliseconds delay{0};  // real time to wait before answering
  bool hang = false;                   // hold the answer until ReleaseHangs (or the server stops)
  bool drop = false;                   // close the connection without an answer
};

class HttpServer {
 public:
  using Handler = std::function<Action(const Request&)>;

  // Listens on host:port (port 0 lets the system pick) and serves on a thread of its own.
  static sablekit::base::Result<std::unique_ptr<HttpServer>> Start(const std::string& host, std::uint16_t port,
                                                                   Handler handler);
  virtual ~HttpServer() = default;

  virtual std::uint16_t Port() const = 0;
  // Lets every request held by Action::hang be answered.
  virtual void ReleaseHangs() = 0;
};

}  // namespace qp_testing::fakeserver
