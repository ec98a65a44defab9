#include "sablekit/base/clock.h"

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "sablekit/base/context.h"

namespace sablekit::base {

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;     // guarded by mu
    bool canceled = false;  // guarded by mu
  };
  auto w = std::make_shared<Waiter>();
  auto timer = AfterFunc(d, [w] {
    {
      std::lock_guard lock(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  });
  auto reg = ctx.OnDone([w] {
    {
      std::lock_guard lock(w->mu);
      w->canceled = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->fired || w->canceled; });
  bool fired = w->fired;
  lock.unlock();
  timer->Stop();
  return fired;
}

namespace {

// The real timers of one clock. One thread waits for the earliest deadline and hands due functions
// to callback threads, so a slow function delays neither the timer thread nor other timers. The
// callback threads grow in number as needed, retire after a spell of idleness, and are all joined
// when the service is destroyed.
class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  ~TimerService();
  std::shared_ptr<Timer> Add(Duration d, std::function<void()> fn);
  // Joins every thread; timers not yet due and functions not yet started are dropped.
  void Shutdown();

 private:
  class RealTimer;
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  static constexpr auto kIdleRetire = std::chrono::seconds(10);

  void runTimers(std::stop_token stop);
  void runCallbacks(std::stop_token stop, std::uint64_t self);
  void dispatchLocked(std::function<void()> fn);
  bool stopLocked(MonoTime due, std::uint64_t id);

  std::mutex mu_;
  std::condition_variable_any timer_cv_;
  std::condition_variable_any work_cv_;
  std::multimap<MonoTime, Entry> due_;               // guarded by mu_
  std::deque<std::function<void()>> ready_;          // guarded by mu_; due, waiting for a thread
  std::size_t idle_ = 0;                             // guarded by mu_; callback threads waiting
  std::uint64_t next_id_ = 1;                        // guarded by mu_
  std::map<std::uint64_t, std::jthread> callbacks_;  // guarded by mu_
  std::vector<std::uint64_t> retired_;               // guarded by mu_; finished, not yet joined
  bool shut_down_ = false;                           // guarded by mu_
  std::jthread timer_thread_;                        // guarded by mu_; started on first use
};

class TimerService::RealTimer final : public Timer {
 public:
  RealTimer(std::weak_ptr<TimerService> owner, MonoTime due, std::uint64_t id)
      : owner_(std::move(owner)), due_(due), id_(id) {}
  bool Stop() override {
    auto owner = owner_.lock();
    if (!owner) return false;
    std::lock_guard lock(owner->mu_);
    return owner->stopLocked(due_, id_);
  }

 private:
  std::weak_ptr<TimerService> owner_;
  MonoTime due_;
  std::uint64_t id_;
};

TimerService::~TimerService() { Shutdown(); }

void TimerService::Shutdown() {
  std::jthread timer;
  std::map<std::uint64_t, std::jthread> callbacks;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    due_.clear();
    ready_.clear();
    timer = std::move(timer_thread_);
    callbacks.swap(callbacks_);
    retired_.clear();
  }
  timer.request_stop();
  for (auto& [id, t] : callbacks) t.request_stop();
  // The jthreads join here, outside the lock their threads take.
}

bool TimerService::stopLocked(MonoTime due, std::uint64_t id) {
  auto [lo, hi] = due_.equal_range(due);
  for (auto it = lo; it != hi; ++it) {
    if (it->second.id == id) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<Timer> TimerService::Add(Duration d, std::function<void()> fn) {
  auto due = std::chrono::steady_clock::now() + d;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    if (shut_down_) return std::make_shared<RealTimer>(std::weak_ptr<TimerService>(), due, id);
    if (!timer_thread_.joinable()) timer_thread_ = std::jthread([this](std::stop_token st) { runTimers(st); });
    due_.emplace(due, Entry{id, std::move(fn)});
  }
  timer_cv_.notify_all();
  return std::make_shared<RealTimer>(weak_from_this(), due, id);
}

void TimerService::dispatchLocked(std::function<void()> fn) {
  ready_.push_back(std::move(fn));
  if (idle_ >= ready_.size()) {
    work_cv_.notify_one();
    return;
  }
  // Threads that retired are joined here; they no longer take the lock.
  for (auto id : retired_) callbacks_.erase(id);
  retired_.clear();
  auto id = next_id_++;
  callbacks_.emplace(id, std::jthread([this, id](std::stop_token st) { runCallbacks(st, id); }));
}

void TimerService::runTimers(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      timer_cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      timer_cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    auto fn = std::move(due_.begin()->second.fn);
    due_.erase(due_.begin());
    dispatchLocked(std::move(fn));
  }
}

void TimerService::runCallbacks(std::stop_token stop, std::uint64_t self) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    ++idle_;
    bool work = work_cv_.wait_for(lock, stop, kIdleRetire, [&] { return !ready_.empty(); });
    --idle_;
    if (stop.stop_requested()) return;
    if (!work) {
      retired_.push_back(self);
      return;
    }
    auto fn = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // captures are released outside the lock
    lock.lock();
  }
}

class SystemClock final : public Clock {
 public:
  ~SystemClock() override { timers_->Shutdown(); }
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return timers_->Add(d, std::move(fn));
  }

 private:
  std::shared_ptr<TimerService> timers_ = std::make_shared<TimerService>();
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may still be armed by threads that outlive static destruction, and a
  // callback thread may be inside a function that static destruction would pull away.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

std::unique_ptr<Clock> NewRealClock() { return std::make_unique<SystemClock>(); }

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* owner, std::uint64_t id) : owner_(owner), id_(id) {}
  bool Stop() override {
    std::lock_guard lock(owner_->mu_);
    bool removed = owner_->timers_.erase(id_) > 0;
    owner_->changed_.notify_all();
    return removed;
  }

 private:
  FakeClock* owner_;
  std::uint64_t id_;
};

FakeClock::FakeClock(WallTime start) : wall_start_(start), mono_start_(MonoTime(std::chrono::hours(1000))) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_start_ + offset_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) {
    lock.unlock();
    fn();
    return std::make_shared<FakeTimer>(this, 0);
  }
  auto id = next_id_++;
  timers_.emplace(id, Entry{mono_start_ + offset_ + d, std::move(fn)});
  changed_.notify_all();
  return std::make_shared<FakeTimer>(this, id);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const auto target = mono_start_ + offset_ + d;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    if (next->second.due > mono_start_ + offset_) offset_ = next->second.due - mono_start_;
    auto fn = std::move(next->second.fn);
    timers_.erase(next);
    lock.unlock();
    fn();
    lock.lock();
  }
  offset_ = target - mono_start_;
  changed_.notify_all();
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

}  // namespace sablekit::base
