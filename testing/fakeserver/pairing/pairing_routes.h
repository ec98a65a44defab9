// The pairing server's two calls on the fake server: POST /api/rpc/ClaimAgentPairing and
// POST /api/rpc/RenewAgentCredentials. Tests register the codes and agent tokens it knows and
// the credentials it grants, read what it received, and script faults.
//
//   auto pairing = InstallPairingRoutes(*server);
//   pairing->AddCode("ABCD-EFGH", creds);        // a claim of this code answers creds
//   pairing->AddAgentToken("agent-1", creds);    // a renewal with this token answers creds
//
// Answers: a claim of an unknown (or already claimed) code is 404 {"message": "code not found"};
// a renewal with an unknown token is 401 {"message": "pairing expired"}; a body that is not
// the call's JSON is 400. A renewal with "publish": false leaves out the "publish" member.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

class PairingRoutes {
 public:
  static constexpr const char* kClaimPath = "/api/rpc/ClaimAgentPairing";
  static constexpr const char* kRenewPath = "/api/rpc/RenewAgentCredentials";

  struct Call {
    std::string method;  // "ClaimAgentPairing" or "RenewAgentCredentials"
    sablekit::base::Json body;
  };
  // One answer the next call gets instead of the route's own (status and raw body).
  struct Canned {
    int status = 200;
    std::string body;
  };

  // A claim of `code` (canonical form) answers `credentials` once; the code is then used up.
  void AddCode(const std::string& code, sablekit::base::Json credentials);
  // A renewal with `agent_token` answers `credentials` (any number of times).
  void AddAgentToken(const std::string& agent_token, sablekit::base::Json credentials);
  // Forgets an agent token: its next renewal answers 401, as for an expired pairing.
  void RevokeAgentToken(const std::string& agent_token);
  // The next call of either method answers this instead (a fault knob for odd statuses and bodies).
  void AnswerNext(Canned canned);

  std::vector<Call> Calls() const;

  // Answers one call of `method`; the installed routes call it.
  Response Handle(const std::string& method, const Request& request);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, sablekit::base::Json>> codes_;   // guarded by mu_
  std::vector<std::pair<std::string, sablekit::base::Json>> tokens_;  // guarded by mu_
  std::vector<Canned> canned_;                                        // guarded by mu_
  std::vector<Call> calls_;                                           // guarded by mu_
};

// Installs the two routes; the returned state lives as long as the routes need it.
std::shared_ptr<PairingRoutes> InstallPairingRoutes(FakeServer& server);

}  // namespace qp_testing::fakeserver
