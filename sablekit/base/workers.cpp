#include "sablekit/base/workers.h"

#include <algorithm>

namespace sablekit::base {

Workers::Workers(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

Workers::~Workers() { Wait(); }

std::size_t Workers::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Workers::reapLocked(std::vector<std::jthread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

Result<void> Workers::Submit(const Context& ctx, std::function<void()> fn) {
  // Registered before the lock is taken: the callback takes it, and the registration's
  // destruction waits for a running callback.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::vector<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ < capacity_ || ctx.Done(); });
    if (auto err = ctx.Err()) return Fail(*err);
    ++running_;
    reapLocked(done);
    auto id = next_id_++;
    threads_.emplace(id, std::jthread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       fn = nullptr;  // captures go before the slot is given back
                       std::lock_guard lock(mu_);
                       --running_;
                       finished_.push_back(id);
                       changed_.notify_all();
                     }));
  }
  // Finished threads are joined outside the lock.
  return {};
}

void Workers::Wait() {
  std::vector<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    reapLocked(done);
    for (auto& [id, t] : threads_) done.push_back(std::move(t));
    threads_.clear();
  }
}

}  // namespace sablekit::base
