#include "src/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace quillpost::platform {
namespace {

TEST(ShutdownSignals, OnceArmedASignalIsHandedToWait) {
  auto signals = ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value()) << signals.error().Message();
  EXPECT_FALSE(ShutdownSignals::Catch().has_value()) << "a second catcher would steal the first's signals";

  // Sent to the process, from this thread and from another one.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signals->Arm();
    ::kill(::getpid(), sig);
    EXPECT_EQ(signals->Wait(), sig);
    std::jthread sender([sig] { ::kill(::getpid(), sig); });
    EXPECT_EQ(signals->Wait(), sig);
  }

  // A run that ends otherwise releases the thread still waiting.
  std::jthread waiter([&] { EXPECT_EQ(signals->Wait(), 0); });
  signals->Release();
}

// Scanner drivers reset the dispositions of SIGTERM and SIGPIPE to their defaults while they run.
// In a child process, so that a fault ends the child rather than the tests.
TEST(ShutdownSignalsDeathTest, DispositionsALibraryChangesDoNotMatter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        std::jthread driver([] {
          struct sigaction dfl {};
          dfl.sa_handler = SIG_DFL;
          for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
        });
        driver.join();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        ::close(fds[0]);
        std::jthread writer([&] {
          if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(4);
        });
        writer.join();
        signals->Arm();
        ::kill(::getpid(), SIGTERM);
        ::_exit(signals->Wait() == SIGTERM ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ShutdownSignalsDeathTest, UnarmedASignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Before the agent is ready to stop in order (a start that stalls) ...
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        ::kill(::getpid(), SIGTERM);
        ::pause();
        ::_exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  // ... and after its wait returned (a stop that stalls).
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        signals->Arm();
        ::kill(::getpid(), SIGTERM);
        (void)signals->Wait();
        ::kill(::getpid(), SIGINT);
        ::pause();
        ::_exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

// Libraries start threads of their own that block nothing (some before main runs), and the kernel
// hands a signal sent to the process to such a thread. It still reaches Wait, also after a library
// reset the disposition and the handler was put back; before Arm it still ends the process.
TEST(ShutdownSignalsDeathTest, ASignalThatReachesAThreadBlockingNothingIsHandedOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thread of a library's, with an open mask, that only sleeps; returned once its mask is open.
  auto openThread = [] {
    std::atomic<bool> open{false};
    std::jthread thread([&open] {
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      open = true;
      open.notify_all();
      for (;;) ::pause();
    });
    open.wait(false);
    return thread;
  };
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        auto library = openThread();
        library.detach();
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
          signals->Arm();
          ::kill(::getpid(), sig);
          if (signals->Wait() != sig) ::_exit(2);
        }
        // A driver resets the disposition; the scan's end puts the handler back.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &dfl, nullptr);
        ShutdownSignals::Reassert();
        signals->Arm();
        ::kill(::getpid(), SIGTERM);
        ::_exit(signals->Wait() == SIGTERM ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        auto signals = ShutdownSignals::Catch();
        auto library = openThread();
        library.detach();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(ShutdownSignals, ChildrenOfForkGetTheSignalsBack) {
  auto signals = ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value());
  pid_t child = ::fork();
  if (child == 0) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    bool open = true;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) open = open && !sigismember(&mask, sig);
    ::_exit(open ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child inherited the blocked signals";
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
