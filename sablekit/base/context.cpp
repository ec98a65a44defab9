#include "sablekit/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sablekit::base {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable callback_done;                   // a callback returned
  std::optional<Error> err;                                // guarded by mu
  std::map<std::uint64_t, std::function<void()>> on_done;  // guarded by mu
  std::uint64_t next_id = 1;                               // guarded by mu
  std::uint64_t running_id = 0;                            // guarded by mu; the callback being run
  std::thread::id running_thread;                          // guarded by mu; the thread running it
  std::optional<MonoTime> deadline;                        // set before the state is shared
  std::shared_ptr<State> parent;                           // keeps the chain's deadlines readable
  Registration parent_link;                                // unlinks from the parent on destruction
  std::shared_ptr<Timer> timer;                            // guarded by mu; the deadline's timer

  ~State() {
    // A context dropped before its deadline takes its timer entry with it.
    if (timer) timer->Stop();
  }

  // Ends the context with `why` (first call wins) and runs the callbacks outside the lock, one at a
  // time, so that a registration dropped meanwhile can still stop its callback from starting.
  void End(const Error& why) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    std::unique_lock lock(mu);
    while (!on_done.empty()) {
      auto node = on_done.extract(on_done.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node = {};  // the callback's captures go before the registration is let go
      lock.lock();
      running_id = 0;
      running_thread = {};
      callback_done.notify_all();
    }
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::optional<MonoTime> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

std::optional<Duration> Context::Remaining(const Clock& clock) const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - clock.Monotonic();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = state_->next_id++;
  state_->on_done.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->on_done.erase(id_) > 0) return;
    // The callback is running: wait for it, unless this is its own thread (destroying the
    // registration from inside the callback), which would wait forever.
    if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
      s->callback_done.wait(lock, [&] { return s->running_id != id_; });
    }
  }
}

namespace {

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  return child;
}

// Links the child to its parent's end; done after the child is fully set up.
void link(const Context& parent, const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  auto reg = parent.OnDone([weak] {
    if (auto c = weak.lock()) {
      // The parent's reason travels down: a parent's deadline ends its children with it.
      std::optional<Error> why;
      for (auto* p = c->parent.get(); p != nullptr && !why; p = p->parent.get()) {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      c->End(why ? *why : Canceled());
    }
  });
  std::lock_guard lock(child->mu);
  child->parent_link = std::move(reg);
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto child = childOf(parent.state_);
  link(parent, child);
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  auto child = childOf(parent.state_);
  child->deadline = deadline;
  link(parent, child);
  std::weak_ptr<Context::State> weak = child;
  auto now = clock.Monotonic();
  if (deadline <= now) {
    child->End(DeadlineExceeded());
  } else {
    auto timer = clock.AfterFunc(deadline - now, [weak] {
      if (auto c = weak.lock()) c->End(DeadlineExceeded());
    });
    std::lock_guard lock(child->mu);
    if (child->err) {
      timer->Stop();
    } else {
      child->timer = std::move(timer);
    }
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock, clock.Monotonic() + timeout);
}

}  // namespace sablekit::base
