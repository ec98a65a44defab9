#include "testing/fakeserver/fake_server.h"

#include <utility>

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

struct FakeServer::FaultEntry {
  std::string method;
  std::vector<std::string> segments;
  Fault fault;
};

Response JsonResponse(const sablekit::base::Json& value, int status) {
  return Response{status, {{"Content-Type", "application/json"}}, sablekit::base::Marshal(value)};
}

sablekit::base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(Options options) {
  std::unique_ptr<FakeServer> server(new FakeServer());
  InstallVantoriumRoutes(*server);
  auto http = HttpServer::Start("127.0.0.1", options.port,
                                [s = server.get()](const Request& request) { return s->serve(request); });
  if (!http) return sablekit::base::Fail(http.error());
  server->http_ = std::move(*http);
  return server;
}

FakeServer::~FakeServer() { http_.reset(); }

std::uint16_t FakeServer::Port() const { return http_->Port(); }

std::string FakeServer::Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }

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

Action FakeServer::serve(const Request& request) {
  std::optional<Fault> fault;
  RouteHandler handler;
  Params params;
  bool path_known = false;
  {
    std::lock_guard lock(mu_);
    log_.push_back(request);
    received_.notify_all();
    Params ignored;
    for (auto& f : faults_) {
      if (f.fault.times != 0 && f.method == request.method && matchPattern(f.segments, request.path, ignored)) {
        if (f.fault.after > 0) {
          --f.fault.after;
          continue;
        }
        if (f.fault.times > 0) --f.fault.times;
        fault = f.fault;
        break;
      }
    }
    for (const auto& r : routes_) {
      if (!matchPattern(r.segments, request.path, params)) continue;
      path_known = true;
      if (r.method == request.method) {
        handler = r.handler;
        break;
      }
    }
  }

  Action action;
  if (fault && (fault->status != 0 || fault->body)) {
    action.response = Response{fault->status != 0 ? fault->status : 200, fault->headers, fault->body.value_or("")};
  } else if (handler) {
    try {
      action.response = handler(request, params);
    } catch (const std::exception& e) {
      action.response = JsonResponse({{"message", std::string("fake server: ") + e.what()}}, 500);
    }
    if (fault) {
      for (auto& h : fault->headers) action.response.headers.push_back(h);
    }
  } else {
    action.response = JsonResponse({{"message", path_known ? "method not allowed" : "not found"}},
                                   path_known ? 405 : 404);
  }
  if (fault) {
    action.delay = fault->delay;
    action.hang = fault->hang;
    action.drop = fault->drop;
  }
  return action;
}

}  // namespace qp_testing::fakeserver
