#include "sablekit/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace sablekit::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  cancel_child();  // a second cancel is harmless
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 5s);
  auto [child, child_cancel] = WithCancel(ctx);
  EXPECT_EQ(ctx.Remaining(clock), Duration(5s));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  // The parent's reason travels down to its children.
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
}

TEST(Context, EarliestDeadlineWins) {
  FakeClock clock;
  auto [outer, c1] = WithTimeout(Context::Background(), clock, 2s);
  auto [inner, c2] = WithTimeout(outer, clock, 10s);
  EXPECT_EQ(inner.Remaining(clock), Duration(2s));
  clock.Advance(2s);
  EXPECT_TRUE(inner.Done());
}

TEST(Context, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, -1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, CancelBeforeDeadlineStopsTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0, dropped = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r2 = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  auto [other, unused] = WithCancel(Context::Background());
  EXPECT_FALSE(other.WaitFor(1ms));
}

TEST(Context, RegistrationDestroyedWhileCallbackRunsWaitsForIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  std::jthread canceller([c = cancel] { c(); });
  started.get_future().wait();
  // The callback runs on the canceller's thread; destroying its registration here must not return
  // before the callback has.
  auto destroyed = std::async(std::launch::async, [&] { reg.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "returned while the callback ran";
  release.set_value();
  destroyed.wait();
  EXPECT_TRUE(finished);
}

TEST(Context, RegistrationDestroyedInsideItsCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg = Context::Registration();  // drops itself; must not wait for itself
  });
  auto done = std::async(std::launch::async, [c = cancel] { c(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(ran);
}

TEST(Context, RegistrationDroppedBeforeItsTurnNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> first_started;
  std::promise<void> release;
  bool second_ran = false;
  Context::Registration second;
  auto first = ctx.OnDone([&] {
    first_started.set_value();
    release.get_future().wait();
  });
  second = ctx.OnDone([&] { second_ran = true; });
  std::jthread canceller([c = cancel] { c(); });
  first_started.get_future().wait();
  second = Context::Registration();
  release.set_value();
  canceller.join();
  EXPECT_FALSE(second_ran);
}

TEST(Context, ConcurrentCancelAndDestruction) {
  // Registrations destroyed on many threads while another ends the context: every callback either
  // never starts or finishes before its registration is gone (the counters stay valid).
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    constexpr int kThreads = 4;
    std::vector<std::jthread> threads;
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, c = ctx] {
        auto counter = std::make_unique<std::atomic<int>>(0);
        {
          auto reg = c.OnDone([p = counter.get()] {
            std::this_thread::yield();
            p->fetch_add(1);
          });
          ++go;
          while (go < kThreads + 1) std::this_thread::yield();
        }
        int seen = counter->load();
        EXPECT_LE(seen, 1);
        counter.reset();  // a callback still running would now touch freed memory
      });
    }
    while (go < kThreads) std::this_thread::yield();
    ++go;
    cancel();
  }
}

TEST(Context, DroppedDeadlineContextRemovesItsTimer) {
  FakeClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 1h);
    auto [child, child_cancel] = WithTimeout(ctx, clock, 2h);
    EXPECT_EQ(clock.PendingTimers(), 2u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Clock, SleepEndsEarlyWhenContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> outcome{-1};
  std::jthread sleeper([&] { outcome = clock.Sleep(ctx, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper.join();
  EXPECT_EQ(outcome, 0);
}

TEST(Clock, SleepCompletesWhenTimeAdvances) {
  FakeClock clock;
  std::atomic<int> outcome{-1};
  auto start = clock.Monotonic();
  std::jthread sleeper([&] { outcome = clock.Sleep(Context::Background(), 300ms) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
  sleeper.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(clock.Since(start), Duration(300ms));
}

TEST(Clock, FakeTimersFireInDeadlineOrder) {
  FakeClock clock;
  std::vector<int> order;
  auto a = clock.AfterFunc(3s, [&] { order.push_back(3); });
  auto b = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto c = clock.AfterFunc(2s, [&] { order.push_back(2); });
  EXPECT_TRUE(c->Stop());
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(a->Stop());
}

TEST(Clock, RealTimerFiresAndStops) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto t = RealClock().AfterFunc(1ms, [c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(10s));
  std::atomic<bool> fired{false};
  auto never = RealClock().AfterFunc(1h, [&] { fired = true; });
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(fired);
}

TEST(Clock, SlowRealTimerDelaysNoOtherDeadline) {
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> blocker_done{false};
  auto blocker = RealClock().AfterFunc(1ms, [&, release_future] {
    started.set_value();
    release_future.wait_for(10s);
    blocker_done = true;
  });
  started.get_future().wait();
  // While one timer's function blocks, a 20 ms deadline still ends its context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), RealClock(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_FALSE(blocker_done) << "the deadline waited for the slow function";
  release.set_value();
  while (!blocker_done) std::this_thread::sleep_for(1ms);
}

TEST(Clock, OwnRealClockJoinsItsThreadsWhenDestroyed) {
  auto clock = NewRealClock();
  std::atomic<int> ran{0};
  std::promise<void> started;
  auto slow = clock->AfterFunc(1ms, [&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    ++ran;
  });
  auto never = clock->AfterFunc(1h, [&] { ran += 100; });
  started.get_future().wait();
  clock.reset();  // waits for the running function; drops the one not yet due
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(never->Stop());
}

TEST(Clock, RealDeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), RealClock(), 5ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

}  // namespace
}  // namespace sablekit::base
