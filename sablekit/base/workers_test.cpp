#include "sablekit/base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace sablekit::base {
namespace {

using namespace std::chrono_literals;

// A gate that functions wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Workers, NeverMoreThanCapacityAtOnce) {
  for (std::size_t capacity : {1, 3}) {
    Workers workers(capacity);
    std::atomic<int> now{0}, most{0}, ran{0};
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(workers.Submit(Context::Background(), [&] {
        int n = ++now;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
        std::this_thread::sleep_for(1ms);
        --now;
        ++ran;
      }));
      EXPECT_LE(workers.Running(), capacity);
    }
    workers.Wait();
    EXPECT_EQ(ran, 20);
    EXPECT_LE(most, static_cast<int>(capacity));
    EXPECT_EQ(workers.Running(), 0u);
  }
}

TEST(Workers, SubmitBlocksWhileFullAndCancellationUnblocksIt) {
  Workers workers(2);
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers.Submit(Context::Background(), [&] { gate.Pass(); }));

  // Full: a third submission waits...
  std::atomic<bool> third_ran{false};
  auto third =
      std::async(std::launch::async, [&] { return workers.Submit(Context::Background(), [&] { third_ran = true; }); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);

  // ...and one with a context that ends gives up without running its function.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> cut_ran{false};
  auto cut = std::async(std::launch::async, [&, c = ctx] { return workers.Submit(c, [&] { cut_ran = true; }); });
  EXPECT_EQ(cut.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(cut.wait_for(10s), std::future_status::ready);
  auto r = cut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));

  gate.Open();
  ASSERT_TRUE(third.get());
  workers.Wait();
  EXPECT_TRUE(third_ran);
  EXPECT_FALSE(cut_ran);

  // An ended context is refused at once even with free slots.
  EXPECT_FALSE(workers.Submit(ctx, [] {}));
}

TEST(Workers, DestructorWaitsForEveryFunction) {
  std::atomic<int> finished{0};
  Gate gate;
  auto workers = std::make_unique<Workers>(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workers->Submit(Context::Background(), [&] {
      gate.Pass();
      std::this_thread::sleep_for(5ms);
      ++finished;
    }));
  }
  auto destroyed = std::async(std::launch::async, [&] { workers.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  destroyed.wait();
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace sablekit::base
