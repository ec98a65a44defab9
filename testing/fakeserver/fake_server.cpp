#include "testing/fakeserver/fake_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "sablekit/base/files.h"
#include "testing/fakeserver/tls_cert.h"

namespace qp_testing::fakeserver {

namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Matches a path against a pattern's segments, filling the "{name}" values.
bool matchPattern(const std::vector<std::string>& pattern, const std::string& path, Params& params) {
  auto parts = splitPath(path);
  if (parts.size() != pattern.size()) return false;
  Params found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (parts[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = parts[i];
    } else if (p != parts[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

struct FakeServer::RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  RouteHandler handler;
};

struct FakeServer::SocketRouteEntry {
  std::string pattern;
  std::vector<std::string> segments;
  SocketRoute route;
};

struct FakeServer::FaultEntry {
  std::string method;
  std::vector<std::string> segments;
  Fault fault;
};

Response JsonResponse(const sablekit::base::Json& value, int status) {
  return Response{status, {{"Content-Type", "application/json"}}, sablekit::base::Marshal(value)};
}

FakeServer::FakeServer(Options options) : options_(options) {}

sablekit::base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(Options options) {
  std::unique_ptr<FakeServer> server(new FakeServer(options));
  HttpServer::Options http{
      .port = options.port,
      .header_timeout = options.header_timeout,
      .body_timeout = options.body_timeout,
      .max_body = options.max_body,
      .max_header = options.max_header,
  };
  if (options.tls) {
    auto cert = MakeSelfSignedCertificate();
    if (!cert) return sablekit::base::Fail(cert.error());
    std::string dir = (std::filesystem::temp_directory_path() / "fake-vantorium-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return sablekit::base::Fail("fake server: make certificate folder failed");
    ::chmod(dir.c_str(), 0700);
    server->cert_dir_ = dir;
    if (auto w = sablekit::base::WriteFile(server->CertificatePath(), cert->certificate_pem); !w) {
      return sablekit::base::Fail(w.error());
    }
    http.tls_certificate_pem = std::move(cert->certificate_pem);
    http.tls_key_pem = std::move(cert->key_pem);
  }
  InstallVantoriumRoutes(*server);
  server->events_ = std::make_unique<EventService>(*server);
  auto started =
      HttpServer::Start(std::move(http), [s = server.get()](const Request& request) { return s->serve(request); });
  if (!started) return sablekit::base::Fail(started.error());
  server->http_ = std::move(*started);
  return server;
}

FakeServer::~FakeServer() {
  if (events_) events_->Stop();
  http_.reset();
  for (auto& socket : sockets_) {
    std::lock_guard lock(socket->mu_);
    socket->open_ = false;
    socket->changed_.notify_all();
  }
  if (!cert_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(cert_dir_, ignored);
  }
}

std::uint16_t FakeServer::Port() const { return http_->Port(); }

std::string FakeServer::Origin() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::string FakeServer::SocketOrigin() const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port());
}

std::string FakeServer::CertificatePath() const { return cert_dir_.empty() ? "" : cert_dir_ + "/certificate.pem"; }

void FakeServer::Route(const std::string& method, const std::string& pattern, RouteHandler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(RouteEntry{method, pattern, splitPath(pattern), std::move(handler)});
}

void FakeServer::WebSocket(const std::string& pattern, SocketRoute route) {
  std::lock_guard lock(mu_);
  for (auto& r : socket_routes_) {
    if (r.pattern == pattern) {
      r.route = std::move(route);
      return;
    }
  }
  socket_routes_.push_back(SocketRouteEntry{pattern, splitPath(pattern), std::move(route)});
}

std::vector<std::shared_ptr<Socket>> FakeServer::Sockets() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

bool FakeServer::WaitForSockets(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return received_.wait_for(lock, limit, [&] { return sockets_.size() >= n; });
}

void FakeServer::Script(const std::string& method, const std::string& pattern, Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(FaultEntry{method, splitPath(pattern), std::move(fault)});
}

void FakeServer::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeServer::ReleaseHangs() { http_->ReleaseHangs(); }

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Request> FakeServer::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool FakeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return received_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

void FakeServer::Update(const std::function<void(Model&)>& change) {
  std::lock_guard lock(mu_);
  change(model_);
}

Model FakeServer::Snapshot() const {
  std::lock_guard lock(mu_);
  return model_;
}

namespace {

// What the request log keeps of a request: all of it, but a long body only as size and digest.
Request logEntry(const Request& request, std::size_t body_limit) {
  Request entry;
  entry.method = request.method;
  entry.target = request.target;
  entry.path = request.path;
  entry.query = request.query;
  entry.headers = request.headers;
  entry.body_size = request.body.size();
  entry.body_sha256 = Sha256Hex(request.body);
  if (request.body.size() <= body_limit) entry.body = request.body;
  entry.connection = request.connection;
  entry.websocket = request.websocket;
  return entry;
}

}  // namespace

Action FakeServer::serve(const Request& request) {
  std::optional<Fault> fault;
  RouteHandler handler;
  std::optional<SocketRoute> socket_route;
  Params params;
  bool path_known = false;
  const bool head = request.method == "HEAD";
  Request entry = logEntry(request, options_.log_body_limit);
  {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
    received_.notify_all();
    Params ignored;
    for (auto& f : faults_) {
      bool method = f.method == request.method || (head && f.method == "GET");
      if (f.fault.times != 0 && method && matchPattern(f.segments, request.path, ignored)) {
        if (f.fault.after > 0) {
          --f.fault.after;
          continue;
        }
        if (f.fault.times > 0) --f.fault.times;
        fault = f.fault;
        break;
      }
    }
    // A HEAD request without a route of its own is answered by the GET route.
    for (const std::string& method : head ? std::vector<std::string>{"HEAD", "GET"} : std::vector{request.method}) {
      for (const auto& r : routes_) {
        Params found;
        if (!matchPattern(r.segments, request.path, found)) continue;
        path_known = true;
        if (r.method == method) {
          handler = r.handler;
          params = std::move(found);
          break;
        }
      }
      if (handler) break;
    }
    for (const auto& r : socket_routes_) {
      if (matchPattern(r.segments, request.path, ignored)) {
        socket_route = r.route;
        break;
      }
    }
  }

  Action action;
  if (fault && (fault->status != 0 || fault->body)) {
    action.response = Response{fault->status != 0 ? fault->status : 200, fault->headers, fault->body.value_or("")};
  } else if (socket_route && request.websocket) {
    action = upgrade(request, *socket_route);
  } else if (handler) {
    try {
      action.response = handler(request, params);
    } catch (const std::exception& e) {
      action.response = JsonResponse({{"message", std::string("fake server: ") + e.what()}}, 500);
    }
    if (fault) {
      for (auto& h : fault->headers) action.response.headers.push_back(h);
    }
  } else if (socket_route) {
    action.response = JsonResponse({{"message", "WebSocket upgrade required"}}, 426);
    action.response.headers.emplace_back("Upgrade", "websocket");
  } else {
    action.response =
        JsonResponse({{"message", path_known ? "method not allowed" : "not found"}}, path_known ? 405 : 404);
  }
  if (fault) {
    action.delay = fault->delay;
    action.hang = fault->hang;
    action.drop = fault->drop;
  }
  return action;
}

Action FakeServer::upgrade(const Request& request, const SocketRoute& route) {
  auto socket = std::make_shared<Socket>(logEntry(request, options_.log_body_limit));
  auto handler = std::make_shared<WebSocketHandler>();
  for (const auto& offered : SplitHeaderList(request.Header("Sec-WebSocket-Protocol"))) {
    if (!route.subprotocol.empty() && offered == route.subprotocol) handler->subprotocol = offered;
  }
  handler->on_open = [this, socket, route](std::shared_ptr<WebSocketPeer> peer) {
    {
      std::lock_guard lock(socket->mu_);
      socket->peer_ = std::move(peer);
      socket->open_ = true;
    }
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(socket);
      received_.notify_all();
    }
    if (route.on_open) route.on_open(*socket);
  };
  handler->on_message = [socket, route](std::string message) {
    {
      std::lock_guard lock(socket->mu_);
      socket->received_.push_back(message);
      socket->changed_.notify_all();
    }
    if (route.on_message) route.on_message(*socket, message);
  };
  handler->on_close = [socket, route](int code) {
    // The route's own clean-up comes first, so a test that saw the close sees its effects too.
    if (route.on_close) route.on_close(*socket);
    std::lock_guard lock(socket->mu_);
    socket->open_ = false;
    socket->close_code_ = code;
    socket->changed_.notify_all();
  };
  Action action;
  action.websocket = std::move(handler);
  return action;
}

std::vector<std::string> Socket::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool Socket::WaitForReceived(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

bool Socket::Send(std::string message) {
  std::lock_guard lock(mu_);
  return open_ && peer_ && peer_->Send(std::move(message));
}

void Socket::Close(int code, std::string reason) {
  std::lock_guard lock(mu_);
  if (peer_) peer_->Close(code, std::move(reason));
}

void Socket::Drop() {
  std::lock_guard lock(mu_);
  if (peer_) peer_->Drop();
}

bool Socket::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Socket::WaitForClose(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return !open_; });
}

int Socket::CloseCode() const {
  std::lock_guard lock(mu_);
  return close_code_;
}

}  // namespace qp_testing::fakeserver
