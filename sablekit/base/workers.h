// A bounded set of worker threads: at most `capacity` functions run at once, each on a thread of
// its own; submitting blocks while every slot is busy. Every thread is joined by Wait() or by the
// destructor, so nothing outlives the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace sablekit::base {

class Workers {
 public:
  // capacity 0 is taken as 1.
  explicit Workers(std::size_t capacity);
  // Waits for every submitted function to return and joins its thread.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a worker thread as soon as a slot is free, waiting for one meanwhile. When ctx ends
  // first, fn is not run and ctx's error is returned.
  Result<void> Submit(const Context& ctx, std::function<void()> fn);
  // Blocks until every function submitted before the call has returned; joins their threads.
  void Wait();

  std::size_t Capacity() const { return capacity_; }
  // Functions running now.
  std::size_t Running() const;

 private:
  void reapLocked(std::vector<std::jthread>& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t running_ = 0;                        // guarded by mu_
  std::uint64_t next_id_ = 1;                      // guarded by mu_
  std::map<std::uint64_t, std::jthread> threads_;  // guarded by mu_
  std::vector<std::uint64_t> finished_;            // guarded by mu_; threads whose function returned
};

}  // namespace sablekit::base
