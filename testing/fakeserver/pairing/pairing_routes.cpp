#include "testing/fakeserver/pairing/pairing_routes.h"

#include <algorithm>

namespace qp_testing::fakeserver {

using sablekit::base::Json;

void PairingRoutes::AddCode(const std::string& code, Json credentials) {
  std::lock_guard lock(mu_);
  codes_.emplace_back(code, std::move(credentials));
}

void PairingRoutes::AddAgentToken(const std::string& agent_token, Json credentials) {
  std::lock_guard lock(mu_);
  tokens_.emplace_back(agent_token, std::move(credentials));
}

void PairingRoutes::RevokeAgentToken(const std::string& agent_token) {
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& t) { return t.first == agent_token; });
}

void PairingRoutes::AnswerNext(Canned canned) {
  std::lock_guard lock(mu_);
  canned_.push_back(std::move(canned));
}

std::vector<PairingRoutes::Call> PairingRoutes::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Response PairingRoutes::Handle(const std::string& method, const Request& request) {
  auto body = sablekit::base::ParseJson(request.body);
  std::lock_guard lock(mu_);
  calls_.push_back(Call{method, body ? *body : Json()});
  if (!canned_.empty()) {
    Canned c = canned_.front();
    canned_.erase(canned_.begin());
    return Response{c.status, {{"Content-Type", "application/json"}}, c.body};
  }
  if (!body || !body->is_object()) return JsonResponse({{"message", "bad request"}}, 400);

  if (method == "ClaimAgentPairing") {
    const Json* code = sablekit::base::Member(*body, "code");
    const Json* agent = sablekit::base::Member(*body, "agent");
    if (!code || !code->is_string() || !agent || !agent->is_object()) {
      return JsonResponse({{"message", "bad request"}}, 400);
    }
    auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.first == *code; });
    if (it == codes_.end()) return JsonResponse({{"message", "code not found"}}, 404);
    Json granted = std::move(it->second);
    codes_.erase(it);
    return JsonResponse(granted);
  }

  const Json* token = sablekit::base::Member(*body, "agent_token");
  const Json* publish = sablekit::base::Member(*body, "publish");
  if (!token || !token->is_string() || (publish && !publish->is_boolean())) {
    return JsonResponse({{"message", "bad request"}}, 400);
  }
  auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const auto& t) { return t.first == *token; });
  if (it == tokens_.end()) return JsonResponse({{"message", "pairing expired"}}, 401);
  Json granted = it->second;
  if (!publish || !publish->get<bool>()) granted.erase("publish");
  return JsonResponse(granted);
}

std::shared_ptr<PairingRoutes> InstallPairingRoutes(FakeServer& server) {
  auto state = std::make_shared<PairingRoutes>();
  for (const char* method : {"ClaimAgentPairing", "RenewAgentCredentials"}) {
    server.Route("POST", std::string("/api/rpc/") + method,
                 [state, m = std::string(method)](const Request& r, const Params&) { return state->Handle(m, r); });
  }
  return state;
}

}  // namespace qp_testing::fakeserver
