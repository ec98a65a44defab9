// An injectable clock: wall time, monotonic time, timers and sleeps that a Context cuts short.
// Production code takes a Clock& wherever it waits, backs off, budgets or expires something, so
// tests drive it with FakeClock and never sleep for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace sablekit::base {

class Context;

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// A timer made by Clock::AfterFunc. Stop prevents a call that has not started; it returns false
// when the function already ran or is running.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once, after d has passed on this clock. The real clock runs it on a callback thread of
  // its own, so a slow fn delays no other timer; FakeClock runs it inside Advance.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits d on this clock; returns false (early) when ctx ends first.
  bool Sleep(const Context& ctx, Duration d);
  // Time elapsed since `start` on the monotonic clock.
  Duration Since(MonoTime start) const { return Monotonic() - start; }
};

// The process's real clock (std::chrono), shared by everything that is not under test. It lives
// until the process ends.
Clock& RealClock();
// A real clock with timer threads of its own, all joined when it is destroyed (timers not yet due
// are dropped then). For tests of the real timers; everything else uses RealClock().
std::unique_ptr<Clock> NewRealClock();

// A clock that moves only when told. Timers fire inside Advance/Set, on the caller's thread,
// in deadline order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::hours(24 * 365 * 56)));

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Number of timers waiting to fire (sleepers included).
  std::size_t PendingTimers() const;
  // Blocks (in real time, up to `limit`) until at least n timers are pending: lets a test wait
  // for a thread to start sleeping before it advances the clock. False on time-out.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  class FakeTimer;
  struct Entry {
    MonoTime due;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Duration offset_{0};                     // guarded by mu_
  std::map<std::uint64_t, Entry> timers_;  // guarded by mu_; key is the timer's id, made in order
  std::uint64_t next_id_ = 1;              // guarded by mu_
  WallTime wall_start_;
  MonoTime mono_start_;
};

}  // namespace sablekit::base
