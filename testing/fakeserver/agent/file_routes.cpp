#include "testing/fakeserver/agent/file_routes.h"

namespace qp_testing::fakeserver {

using sablekit::base::Json;

void FileRoutes::SetStorageURL(std::optional<std::string> url) {
  std::lock_guard lock(mu_);
  storageURL_ = std::move(url);
}

void FileRoutes::SetStorageStatus(int status) {
  std::lock_guard lock(mu_);
  storageStatus_ = status;
}

std::map<std::string, StoredBlob> FileRoutes::Blobs() const {
  std::lock_guard lock(mu_);
  return blobs_;
}

std::vector<Json> FileRoutes::Registrations() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::shared_ptr<FileRoutes> InstallFileRoutes(FakeServer& server) {
  auto state = std::make_shared<FileRoutes>();
  FakeServer* s = &server;
  auto unauthorized = [s](const Request& request) {
    Model m = s->Snapshot();
    return !m.token.empty() && (request.Header("Authorization") != m.token || request.Header("X-Org-ID") != m.org_id);
  };

  server.Route("POST", "/api/files", [s, state, unauthorized](const Request& request, const Params&) {
    if (unauthorized(request)) return JsonResponse({{"message", "unauthorized"}}, 401);
    auto body = sablekit::base::ParseJson(request.body);
    if (!body || !body->is_object() || !body->contains("content_type") || !(*body)["content_type"].is_string()) {
      return JsonResponse({{"message", "bad request"}}, 400);
    }
    std::lock_guard lock(state->mu_);
    if (!body->contains("path")) {
      std::string path = "/storage/" + std::to_string(state->nextKey_++);
      std::string url = state->storageURL_.value_or(s->Origin() + path);
      return JsonResponse({{"url", url}, {"path", path}});
    }
    const Json& path = (*body)["path"];
    if (!path.is_string() || !state->blobs_.contains(path.get<std::string>()) || !body->contains("name")) {
      return JsonResponse({{"message", "no such stored file"}}, 400);
    }
    state->registered_.push_back(*body);
    std::int64_t id = state->nextID_++;
    return JsonResponse({{"id", id},
                         {"url", s->Origin() + "/files/" + std::to_string(id)},
                         {"token", "file-token-" + std::to_string(id)},
                         {"name", (*body)["name"]}});
  });

  server.Route("PUT", "/storage/{key}", [state](const Request& request, const Params&) {
    std::lock_guard lock(state->mu_);
    if (state->storageStatus_ != 0) {
      Response r{.status = state->storageStatus_};
      if (state->storageStatus_ >= 300 && state->storageStatus_ < 400) r.headers.push_back({"Location", "/elsewhere"});
      return r;
    }
    state->blobs_[request.path] = {request.Header("Content-Type"), request.Header("x-ms-blob-type"), request.body};
    return Response{.status = 201};
  });
  return state;
}

}  // namespace qp_testing::fakeserver
