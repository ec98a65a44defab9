// The fake Vantorium server for tests: real HTTP on 127.0.0.1 with a port the system picks, a route
// table that later features extend, an in-memory model of the server's data, a log of every
// request received, and per-route scripted faults.
//
//   auto server = FakeServer::Start().value();
//   server->Update([](Model& m) { m.folders.push_back({.id = 7, .name = "Inbox"}); });
//   server->Script("GET", "/api/folders", {.status = 500});
//   ... call server->Origin() ...
//   EXPECT_EQ(server->Requests().size(), 1);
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
#include "testing/fakeserver/http_server.h"
#include "testing/fakeserver/model.h"

namespace qp_testing::fakeserver {

// Values of the "{name}" segments of a route pattern.
using Params = std::map<std::string, std::string>;
using RouteHandler = std::function<Response(const Request&, const Params&)>;

// A scripted fault on a route. With `status` or `body` set the server answers with them instead of
// the route (status 200 when only a body is given); otherwise the route answers. Delay, hang and
// drop apply either way. An oversized answer is a long `body`.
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

class FakeServer {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: the system picks one
  };

  // Starts the server with the Vantorium routes installed and an empty model.
  static sablekit::base::Result<std::unique_ptr<FakeServer>> Start(Options options);
  static sablekit::base::Result<std::unique_ptr<FakeServer>> Start() { return Start(Options{}); }
  // Stops serving and joins the server's thread.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string Origin() const;

  // Adds or replaces the route for method + pattern. A pattern is a path whose "{name}" segments
  // match any one segment ("/api/documents/{id}/pages").
  void Route(const std::string& method, const std::string& pattern, RouteHandler handler);

  // Adds a fault to the requests that match method + pattern; faults apply in the order added.
  void Script(const std::string& method, const std::string& pattern, Fault fault);
  void ClearFaults();
  // Answers every request held by a hanging fault.
  void ReleaseHangs();

  // Every request received so far, oldest first (faulted ones included).
  std::vector<Request> Requests() const;
  // The requests whose method and path (query left out) are these.
  std::vector<Request> Requests(const std::string& method, const std::string& path) const;
  void ClearRequests();
  // Blocks (in real time, up to `limit`) until at least n requests were received since the last
  // ClearRequests; lets a test act once a call is known to be in flight. False on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Changes or reads the model under its lock.
  void Update(const std::function<void(Model&)>& change);
  Model Snapshot() const;

 private:
  struct RouteEntry;
  struct FaultEntry;
  FakeServer() = default;
  Action serve(const Request& request);

  mutable std::mutex mu_;
  mutable std::condition_variable received_;
  std::vector<RouteEntry> routes_;  // guarded by mu_
  std::vector<FaultEntry> faults_;  // guarded by mu_
  std::vector<Request> log_;        // guarded by mu_
  Model model_;                     // guarded by mu_
  std::unique_ptr<HttpServer> http_;  // last: stops serving before the fields above go away
};

// The Vantorium REST routes over the model ("me", document types, stores, folders, documents and
// their pages, e-mail alerts).
void InstallVantoriumRoutes(FakeServer& server);

}  // namespace qp_testing::fakeserver
