#include "sablekit/base/clock.h"

#include <atomic>
#include <utility>

#include "sablekit/base/context.h"

namespace sablekit::base {

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;    // guarded by mu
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

// One thread serves every real timer of the process.
class TimerThread {
 public:
  std::shared_ptr<Timer> Add(Duration d, std::function<void()> fn);

 private:
  class RealTimer;
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<MonoTime, Entry> due_;  // guarded by mu_
  std::uint64_t next_id_ = 1;           // guarded by mu_
  std::jthread thread_;                 // started on first use
};

class TimerThread::RealTimer final : public Timer {
 public:
  RealTimer(TimerThread* owner, MonoTime due, std::uint64_t id) : owner_(owner), due_(due), id_(id) {}
  bool Stop() override {
    std::lock_guard lock(owner_->mu_);
    auto [lo, hi] = owner_->due_.equal_range(due_);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.id == id_) {
        owner_->due_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  TimerThread* owner_;
  MonoTime due_;
  std::uint64_t id_;
};

std::shared_ptr<Timer> TimerThread::Add(Duration d, std::function<void()> fn) {
  auto due = std::chrono::steady_clock::now() + d;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    id = next_id_++;
    due_.emplace(due, Entry{id, std::move(fn)});
  }
  cv_.notify_all();
  return std::make_shared<RealTimer>(this, due, id);
}

void TimerThread::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    auto fn = std::move(due_.begin()->second.fn);
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return timers_.Add(d, std::move(fn));
  }

 private:
  TimerThread timers_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may still be armed by threads that outlive static destruction.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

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
