#include "src/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace quillpost::platform {
namespace {

TEST(ShutdownSignals, ASignalSentToTheProcessIsReceivedNotHandled) {
  auto signals = ShutdownSignals::Block();
  ASSERT_TRUE(signals.has_value()) << signals.error().Message();
  // Sent from another thread that inherited the mask: the signal stays pending until read.
  std::jthread sender([] { ::kill(::getpid(), SIGTERM); });
  sender.join();
  EXPECT_EQ(signals->Wait(), SIGTERM);
  ::raise(SIGINT);
  EXPECT_EQ(signals->Wait(), SIGINT);
}

}  // namespace
}  // namespace quillpost::platform
