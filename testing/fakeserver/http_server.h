// A small HTTP/1.1 server on a loopback address, serving each request through one handler, with
// streamed answers, WebSocket upgrades and optional TLS. It hides the HTTP library so that code
// which scripts the fake server compiles quickly.
//
// Protocol faults are answered by the server itself and never reach the handler: a malformed
// request gets 400, a body over Options::max_body 413, a header block over Options::max_header
// 431, each followed by closing the connection. A client that stays silent in the middle of a
// request (or idle between requests) longer than the read time-outs is disconnected.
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
  // The body. In the fake server's request log a body longer than its log limit is left out
  // (empty); body_size and body_sha256 still describe it.
  std::string body;
  std::uint64_t body_size = 0;   // bytes received
  std::string body_sha256;       // lower-case hex digest of the body (filled in the request log)
  std::uint64_t connection = 0;  // the connection it arrived on, numbered from 1 in accept order
  bool websocket = false;        // a WebSocket upgrade request

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// The items of a comma-separated header value, blanks around them removed, empty ones left out.
std::vector<std::string> SplitHeaderList(std::string_view value);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Writes the body of a streamed answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk and waits until it is handed to the connection. False once the peer is gone
  // or the server stops; the stream function should then return. An empty chunk sends nothing
  // and only tells whether the stream is still open.
  virtual bool Write(std::string_view chunk) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, status and headers go out first (chunked transfer encoding), then this function
  // writes the body on a thread of its own; the answer ends when it returns, and the connection
  // is closed after it.
  std::function<void(StreamWriter&)> stream;
};

// One accepted WebSocket connection, as the server side sees it. Every operation may be called
// from any thread, also after the server stopped (it then does nothing).
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // Queues one text message; false once the connection is closing or gone.
  virtual bool Send(std::string message) = 0;
  // Sends a close frame with this code and reason, then ends the connection.
  virtual void Close(int code, std::string reason) = 0;
  // Ends the connection at once, without a close frame.
  virtual void Drop() = 0;
};

// What the server does with a connection it upgrades. The callbacks run on the server's thread
// and must not block.
struct WebSocketHandler {
  std::string subprotocol;  // answered in Sec-WebSocket-Protocol when not empty
  std::function<void(std::shared_ptr<WebSocketPeer>)> on_open;
  std::function<void(std::string message)> on_message;  // text and binary messages alike
  // The connection ended: the client's close code, 0 when it ended without a close frame.
  std::function<void(int code)> on_close;
};

// What the connection does with one request.
struct Action {
  Response response;
  std::chrono::milliseconds delay{0};  // real time to wait before answering
  bool hang = false;                   // hold the answer until ReleaseHangs (or the server stops)
  bool drop = false;                   // close the connection without an answer
  // Set for an upgrade request that is accepted: the connection becomes a WebSocket. Otherwise
  // an upgrade request gets `response` like any other.
  std::shared_ptr<WebSocketHandler> websocket;
};

class HttpServer {
 public:
  using Handler = std::function<Action(const Request&)>;

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks one
    // TLS with this certificate and key (PEM); plain HTTP when empty.
    std::string tls_certificate_pem;
    std::string tls_key_pem;
    // Longest silence while a request's header (or the next request on a kept connection, or
    // a TLS handshake) is awaited, and while its body is being received.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    std::uint64_t max_body = 256u << 20;  // large enough for any page or file a test uploads
    std::uint32_t max_header = 64u << 10;
    std::uint64_t max_message = 16u << 20;  // largest WebSocket message accepted
  };

  // Listens and serves on a thread of its own.
  static sablekit::base::Result<std::unique_ptr<HttpServer>> Start(Options options, Handler handler);
  // Stops serving: running streams see Write fail and are joined, connections are dropped.
  virtual ~HttpServer() = default;

  virtual std::uint16_t Port() const = 0;
  // Lets every request held by Action::hang be answered.
  virtual void ReleaseHangs() = 0;
};

}  // namespace qp_testing::fakeserver
