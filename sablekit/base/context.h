// Cancellation with deadlines. A Context is a cheap shared handle; children end with their parent.
// Long-running services take one and stop when it ends; waits on devices and servers derive a
// child with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace sablekit::base {

// The errors a context ends with ("context canceled", "context deadline exceeded").
const Error& Canceled();
const Error& DeadlineExceeded();

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // Why the context ended; nullopt while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, on the monotonic time of that deadline's clock.
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline on `clock`; nullopt without a deadline.
  std::optional<Duration> Remaining(const Clock& clock) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `limit` of real time passed; true when it ended.
  bool WaitFor(Duration limit) const;

  // Calls fn once when the context ends: at once (on this thread) when it already has, otherwise
  // on the thread that ends it. The returned handle unregisters fn when destroyed, so a callback
  // never outlives the scope that registered it: destroying it while fn runs on another thread
  // waits for fn to return (so fn must not wait for the destroying thread); destroying it from
  // inside fn does not wait.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock&, MonoTime);

  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A child that ends when cancel() is called or the parent ends. cancel may be called many times,
// from any thread.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that also ends, with DeadlineExceeded, when `clock` reaches `deadline`.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock& clock, MonoTime deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock& clock, Duration timeout);

}  // namespace sablekit::base
