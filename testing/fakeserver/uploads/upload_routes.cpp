#include "testing/fakeserver/uploads/upload_routes.h"

namespace qp_testing::fakeserver {

namespace {

constexpr const char* kFiles = "/api/files";

// The route a step is served on; storage address and attach share one.
std::pair<const char*, const char*> routeOf(UploadStep step) {
  switch (step) {
    case UploadStep::kAddress:
    case UploadStep::kAttach:
      return {"POST", kFiles};
    case UploadStep::kPut:
      return {"PUT", "/storage/{key}"};
    case UploadStep::kVerify:
      return {"GET", "/api/files/path"};
  }
  return {"POST", kFiles};
}

}  // namespace

void UploadRoutes::Script(UploadStep step, UploadFault fault) {
  if (fault.drop) {
    // Only the server can drop a connection, and it decides before a route runs: the drop is
    // scripted on the step's route. With `apply` the route still does its work. Address and
    // attach share "POST /api/files", so there `after` counts the requests of both.
    auto [method, pattern] = routeOf(step);
    Fault f{.drop = true, .after = fault.after, .times = fault.times};
    if (!fault.apply) f.status = 500;
    server_->Script(method, pattern, f);
    return;
  }
  std::lock_guard lock(mu_);
  faults_.push_back({step, fault});
}

void UploadRoutes::ClearFaults() {
  {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  server_->ClearFaults();
}

void UploadRoutes::OverrideStorageURL(std::string url) {
  std::lock_guard lock(mu_);
  storage_url_ = std::move(url);
}

int UploadRoutes::AddressesIssued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::optional<StoredObject> UploadRoutes::Stored(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(path);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

int UploadRoutes::Attached(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = attached_.find(path);
  return it == attached_.end() ? 0 : it->second;
}

std::vector<std::string> UploadRoutes::AttachBodies() const {
  std::lock_guard lock(mu_);
  return attach_bodies_;
}

std::map<std::string, std::vector<std::string>> UploadRoutes::AttachedByName() const {
  std::lock_guard lock(mu_);
  return by_name_;
}

std::optional<UploadFault> UploadRoutes::take(UploadStep step) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->step != step || it->fault.times == 0) continue;
    if (it->fault.after > 0) {
      --it->fault.after;
      continue;
    }
    UploadFault f = it->fault;
    if (it->fault.times > 0 && --it->fault.times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

Response UploadRoutes::answer(const std::optional<UploadFault>& fault, Response applied) {
  if (fault) return Response{fault->status, {}, R"({"message":"scripted fault"})"};
  return applied;
}

std::shared_ptr<UploadRoutes> InstallUploadRoutes(FakeServer& server) {
  auto routes = std::make_shared<UploadRoutes>();
  routes->server_ = &server;
  // The routes hold the state, so it lives as long as the server may call them.
  server.Route("POST", kFiles, [routes](const Request& req, const Params&) {
    auto body = sablekit::base::ParseJson(req.body);
    if (!body || !body->is_object()) return JsonResponse({{"message", "body is not a JSON object"}}, 400);
    if (!body->contains("path")) {
      auto fault = routes->take(UploadStep::kAddress);
      if (fault && !fault->apply) return routes->answer(fault, {});
      std::string key, url;
      {
        std::lock_guard lock(routes->mu_);
        key = std::string("k").append(std::to_string(++routes->issued_));
        url = routes->storage_url_.empty() ? routes->server_->Origin() + "/storage/" + key : routes->storage_url_;
      }
      return routes->answer(fault, JsonResponse({{"url", url}, {"path", "p/" + key}}));
    }
    {
      std::lock_guard lock(routes->mu_);
      routes->attach_bodies_.push_back(req.body);
    }
    auto fault = routes->take(UploadStep::kAttach);
    if (fault && !fault->apply) return routes->answer(fault, {});
    const auto& p = (*body)["path"];
    std::string path = p.is_string() ? p.get<std::string>() : "";
    std::string name = body->contains("name") && (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
    std::lock_guard lock(routes->mu_);
    if (!routes->stored_.contains(path)) {
      return JsonResponse({{"message", "nothing stored at " + path}}, 422);
    }
    int n = ++routes->attached_[path];
    routes->by_name_[name].push_back(path);
    // Written by hand: members not in sorted order, as a real server may send them.
    std::string answer = R"({"id":)" + std::to_string(n * 1000 + routes->issued_) + R"(,"path":)" +
                         sablekit::base::Marshal(sablekit::base::Json(path)) + R"(,"attached":true})";
    return routes->answer(fault, Response{200, {{"Content-Type", "application/json"}}, answer});
  });
  server.Route("PUT", "/storage/{key}", [routes](const Request& req, const Params& params) {
    auto fault = routes->take(UploadStep::kPut);
    if (fault && !fault->apply) return routes->answer(fault, {});
    {
      std::lock_guard lock(routes->mu_);
      auto& obj = routes->stored_["p/" + params.at("key")];
      obj.size = req.body.size();
      obj.sha256 = Sha256Hex(req.body);
      obj.content_type = req.Header("Content-Type");
      obj.blob_type = req.Header("x-ms-blob-type");
      ++obj.puts;
    }
    return routes->answer(fault, Response{201, {}, ""});
  });
  server.Route("GET", "/api/files/path", [routes](const Request& req, const Params&) {
    auto fault = routes->take(UploadStep::kVerify);
    if (fault) return routes->answer(fault, {});
    bool attached = routes->Attached(req.QueryValue("path")) > 0;
    return attached ? JsonResponse({{"path", req.QueryValue("path")}}) : JsonResponse({{"message", "not found"}}, 404);
  });
  return routes;
}

}  // namespace qp_testing::fakeserver
