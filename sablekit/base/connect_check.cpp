#include "sablekit/base/connect_check.h"

#include <memory>
#include <mutex>

namespace sablekit::base {
namespace {

std::mutex mu;
std::shared_ptr<const ConnectCheck> installed;  // guarded by mu

}  // namespace

void SetConnectCheck(ConnectCheck check) {
  auto next = check ? std::make_shared<const ConnectCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(mu);
  installed = std::move(next);
}

Result<void> CheckConnected(const ConnectedEnds& ends) {
  std::shared_ptr<const ConnectCheck> check;
  {
    std::lock_guard lock(mu);
    check = installed;
  }
  if (!check) return {};
  return (*check)(ends);
}

}  // namespace sablekit::base
