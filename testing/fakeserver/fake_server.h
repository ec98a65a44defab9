// The fake Vantorium server for tests: real HTTP (or HTTPS) on 127.0.0.1 with a port the system
// picks, a route table that later features extend, WebSocket routes, an in-memory model of the
// server's data, the server's event service, a log of every request received, and per-route
// scripted faults.
//
//   auto server = FakeServer::Start().value();
//   server->Update([](Model& m) { m.folders.push_back({.id = 7, .name = "Inbox"}); });
//   server->Script("GET", "/api/folders", {.status = 500});
//   ... call server->Origin() ...
//   EXPECT_EQ(server->Requests().size(), 1);
//
// A route answers HEAD with the headers its GET answer has, and no body. A route whose Response
// has `stream` set streams its body (chunked) from a function that runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "testing/fakeserver/events.h"
#include "testing/fakeserver/http_server.h"
#include "testing/fakeserver/model.h"

namespace qp_testing::fakeserver {

// Values of the "{name}" segments of a route pattern.
using Params = std::map<std::string, std::string>;
using RouteHandler = std::function<Response(const Request&, const Params&)>;

// A scripted fault on a route. With `status` or `body` set the server answers with them instead of
// the route (status 200 when only a body is given); otherwise the route answers. Delay, hang and
// drop apply either way. An oversized answer is a long `body`. Faults on "GET" also apply to HEAD
// requests and to WebSocket upgrade requests of that path: a status refuses the upgrade.
struct Fault {
  int status = 0;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // hold the answer until ReleaseHangs
  bool drop = false;  // close the connection without an answer
  int after = 0;      // matching requests let through untouched before it applies
  int times = -1;     // how many requests it applies to; -1 for all
};

// A JSON answer.
Response JsonResponse(const sablekit::base::Json& value, int status = 200);

// A WebSocket connection the server accepted on a WebSocket route. Shared between the server and
// the test; every operation may be called from any thread, also after the server stopped.
class Socket {
 public:
  explicit Socket(Request upgrade) : upgrade_(std::move(upgrade)) {}

  // The upgrade request, with its headers; its `connection` numbers this socket too.
  const Request& Upgrade() const { return upgrade_; }
  // Messages the client sent, oldest first (text and binary alike, "ping" included).
  std::vector<std::string> Received() const;
  // Blocks (in real time, up to `limit`) until the client sent at least n messages.
  bool WaitForReceived(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Sends a text message; false once the connection is closing or gone.
  bool Send(std::string message);
  // Sends a close frame with this code (4401, say) and ends the connection.
  void Close(int code = 1000, std::string reason = "");
  // Ends the connection at once, without a close frame.
  void Drop();
  bool Open() const;
  // Blocks (in real time, up to `limit`) until the connection has ended.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The close code the client sent; 0 while open or when it ended without one.
  int CloseCode() const;

 private:
  friend class FakeServer;
  const Request upgrade_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::shared_ptr<WebSocketPeer> peer_;  // guarded by mu_
  std::vector<std::string> received_;    // guarded by mu_
  bool open_ = false;                    // guarded by mu_
  int close_code_ = 0;                   // guarded by mu_
};

// What a WebSocket route does. The callbacks run on the server's thread and must not block;
// every message is in Socket::Received before on_message sees it.
struct SocketRoute {
  // Answered as the chosen subprotocol when the client offers it.
  std::string subprotocol;
  std::function<void(Socket&)> on_open;
  std::function<void(Socket&, const std::string& message)> on_message;
  std::function<void(Socket&)> on_close;
};

class FakeServer {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: the system picks one
    // HTTPS and WebSocket over TLS, with a certificate made at start (see CertificatePath).
    bool tls = false;
    // Longest silence while a request's header (or the next request on a kept-alive connection)
    // and while its body is being received; the connection is closed after it.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    std::uint64_t max_body = 256u << 20;    // larger bodies are answered 413
    std::uint32_t max_header = 64u << 10;   // a larger header block is answered 431
    std::size_t log_body_limit = 1u << 20;  // larger bodies are logged as size and digest only
  };

  // Starts the server with the Vantorium routes installed and an empty model.
  static sablekit::base::Result<std::unique_ptr<FakeServer>> Start(Options options);
  static sablekit::base::Result<std::unique_ptr<FakeServer>> Start() { return Start(Options{}); }
  // Stops serving and joins the server's thread.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>", or "https://127.0.0.1:<port>" with TLS.
  std::string Origin() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  std::string SocketOrigin() const;
  // With TLS: a PEM file of the server's certificate for clients to trust (in a temporary folder
  // removed with the server); "" without TLS.
  std::string CertificatePath() const;

  // Adds or replaces the route for method + pattern. A pattern is a path whose "{name}" segments
  // match any one segment ("/api/documents/{id}/pages").
  void Route(const std::string& method, const std::string& pattern, RouteHandler handler);

  // Accepts WebSocket upgrades on the paths that match pattern (other requests there get 426).
  void WebSocket(const std::string& pattern, SocketRoute route);
  // Every socket accepted so far, oldest first (closed ones included).
  std::vector<std::shared_ptr<Socket>> Sockets() const;
  // Blocks (in real time, up to `limit`) until at least n sockets were accepted.
  bool WaitForSockets(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // The server's event service, at the paths EventService names.
  EventService& Events() { return *events_; }

  // Adds a fault to the requests that match method + pattern; faults apply in the order added.
  void Script(const std::string& method, const std::string& pattern, Fault fault);
  void ClearFaults();
  // Answers every request held by a hanging fault.
  void ReleaseHangs();

  // Every request received so far, oldest first (faulted ones and WebSocket upgrades included;
  // requests the server refused as malformed or too large are not).
  std::vector<Request> Requests() const;
  // The requests whose method and path (query left out) are these.
  std::vector<Request> Requests(const std::string& method, const std::string& path) const;
  void ClearRequests();
  // Blocks (in real time, up to `limit`) until at least n requests were received since the last
  // ClearRequests; lets a test act once a call is known to be in flight. False on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Changes or reads the model under its lock.
  void Update(const std::function<void(Model&)>& change);
  Model Snapshot() const;

 private:
  struct RouteEntry;
  struct SocketRouteEntry;
  struct FaultEntry;
  explicit FakeServer(Options options);
  Action serve(const Request& request);
  Action upgrade(const Request& request, const SocketRoute& route);

  const Options options_;
  std::string cert_dir_;  // holds the certificate file with TLS
  mutable std::mutex mu_;
  mutable std::condition_variable received_;
  std::vector<RouteEntry> routes_;                // guarded by mu_
  std::vector<SocketRouteEntry> socket_routes_;   // guarded by mu_
  std::vector<FaultEntry> faults_;                // guarded by mu_
  std::vector<Request> log_;                      // guarded by mu_
  std::vector<std::shared_ptr<Socket>> sockets_;  // guarded by mu_
  Model model_;                                   // guarded by mu_
  std::unique_ptr<EventService> events_;
  std::unique_ptr<HttpServer> http_;  // last: stops serving before the fields above go away
};

// The Vantorium REST routes over the model ("me", document types, stores, folders, documents and
// their pages, e-mail alerts).
void InstallVantoriumRoutes(FakeServer& server);

}  // namespace qp_testing::fakeserver
