#include "src/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace quillpost::platform {
namespace {

TEST(ShutdownSignals, OnceArmedASignalIsHandedToWait) {
  auto signals = ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value()) << signals.error().Message();
  EXPECT_FALSE(ShutdownSignals::Catch().has_value()) << "a second catcher would steal the first's signals";

  // Sent to the process from another thread, and raised in this one.
  signals->Arm();
  std::jthread sender([] { ::kill(::getpid(), SIGTERM); });
  sender.join();
  EXPECT_EQ(signals->Wait(), SIGTERM);
  signals->Arm();
  ::raise(SIGINT);
  EXPECT_EQ(signals->Wait(), SIGINT);

  // A run that ends otherwise releases the thread still waiting.
  std::jthread waiter([&] { EXPECT_EQ(signals->Wait(), 0); });
  signals->Release();
}

TEST(ShutdownSignalsDeathTest, UnarmedASignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Before the agent is ready to stop in order (a start that stalls) ...
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        ::raise(SIGTERM);
        ::_exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  // ... and after its wait returned (a stop that stalls).
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        signals->Arm();
        ::raise(SIGTERM);
        (void)signals->Wait();
        ::raise(SIGINT);
        ::_exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(SignalName, ShortNames) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}, {0, "?"}, {-1, "?"}, {1000, "?"}};
  for (const auto& c : cases) EXPECT_EQ(SignalName(c.sig), c.name) << c.sig;
}

}  // namespace
}  // namespace quillpost::platform
