#include "src/platform/signals.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "src/platform/programs.h"

namespace quillpost::platform {
namespace {

// Each death test's child ends by SIGALRM when it hangs, so a fault fails the test instead.
constexpr unsigned kDeadlineSeconds = 60;

// The shell may have left SIGHUP ignored (nohup), which the catcher rightly keeps: a test that
// counts on SIGHUP sets its disposition first.
void setDisposition(int sig, sighandler_t handler) {
  struct sigaction act {};
  act.sa_handler = handler;
  ::sigaction(sig, &act, nullptr);
}

// A child with a deadline and SIGHUP at its default, as the death tests' bodies begin.
void childStart() {
  ::alarm(kDeadlineSeconds);
  setDisposition(SIGHUP, SIG_DFL);
}

// A thread of a library's, with an open mask, that only sleeps; returned once its mask is open.
void startOpenThread() {
  std::atomic<bool> open{false};
  std::thread thread([&open] {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    open = true;
    open.notify_all();
    for (;;) ::pause();
  });
  open.wait(false);
  thread.detach();
}

TEST(ShutdownSignals, ASignalIsHandedToWait) {
  struct sigaction hup {};
  ::sigaction(SIGHUP, nullptr, &hup);
  setDisposition(SIGHUP, SIG_DFL);
  // Sent to the process, from this thread and from another one; one catcher for each, as a
  // signal after the wait returned ends the process.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool fromAnother : {false, true}) {
      auto signals = ShutdownSignals::Catch();
      ASSERT_TRUE(signals.has_value()) << signals.error().Message();
      EXPECT_FALSE(ShutdownSignals::Catch().has_value()) << "a second catcher would steal the first's signals";
      std::jthread sender;
      if (fromAnother) {
        sender = std::jthread([sig] { ::kill(::getpid(), sig); });
      } else {
        ::kill(::getpid(), sig);
      }
      EXPECT_EQ(signals->Wait(), sig);
    }
  }
  {
    // A run that ends otherwise releases the thread still waiting.
    auto signals = ShutdownSignals::Catch();
    ASSERT_TRUE(signals.has_value());
    std::jthread waiter([&] { EXPECT_EQ(signals->Wait(), 0); });
    signals->Release();
  }
  ::sigaction(SIGHUP, &hup, nullptr);
}

// A stop signal that comes before anyone waits (while the agent starts) is kept for the wait, on
// every road it can take: pending while every thread blocks it, or handled by a thread that blocks
// nothing; before the catcher exists (held from before main) or after.
TEST(ShutdownSignalsDeathTest, ASignalBeforeTheWaitIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool hold;        // held before the catcher, as the program does before main
    bool openThread;  // a library's thread that blocks nothing
    bool beforeCatch;
  };
  const Case cases[] = {
      {"pending, before the catcher", true, false, true},
      {"handled by an open thread, before the catcher", true, true, true},
      {"pending, after the catcher", false, false, false},
      {"handled by an open thread, after the catcher", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(sig);
      EXPECT_EXIT(
          {
            childStart();
            if (c.hold) HoldStopSignals();
            if (c.openThread) startOpenThread();
            if (c.beforeCatch) ::kill(::getpid(), sig);
            auto signals = ShutdownSignals::Catch();
            if (!signals) ::_exit(2);
            if (!c.beforeCatch) ::kill(::getpid(), sig);
            // Asked without waiting until it is there, then no more.
            int got = 0;
            while ((got = signals->TryWait()) == 0) std::this_thread::yield();
            ::_exit(got == sig && signals->TryWait() == 0 ? 0 : 3);
          },
          testing::ExitedWithCode(0), "");
    }
  }
}

// A second signal while one is kept, a signal once the stop is under way (a stop that stalls),
// and a signal during a wait that holds nothing end the process at once.
TEST(ShutdownSignalsDeathTest, SignalsThatEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(const ShutdownSignals&)> body;
    int endsBy;
  };
  const Case cases[] = {
      {"a second signal while one is kept",
       [](const ShutdownSignals&) {
         ::kill(::getpid(), SIGTERM);
         // Two signals pending at once are taken lowest number first, so the second is sent once
         // the first is taken (no longer pending: every thread of this child blocks it).
         for (;;) {
           sigset_t pending;
           ::sigpending(&pending);
           if (sigismember(&pending, SIGTERM) == 0) break;
           std::this_thread::yield();
         }
         ::kill(::getpid(), SIGINT);
       },
       SIGINT},
      {"a signal after the wait returned",
       [](const ShutdownSignals& s) {
         ::kill(::getpid(), SIGTERM);
         (void)s.Wait();
         ::kill(::getpid(), SIGINT);
       },
       SIGINT},
      {"a signal after TryWait returned one",
       [](const ShutdownSignals& s) {
         ::kill(::getpid(), SIGTERM);
         while (s.TryWait() == 0) std::this_thread::yield();
         ::kill(::getpid(), SIGHUP);
       },
       SIGHUP},
      {"a signal during a wait that holds nothing",
       [](const ShutdownSignals& s) {
         auto atOnce = s.EndAtOnce();
         ::kill(::getpid(), SIGTERM);
         for (;;) ::pause();
       },
       SIGTERM},
      {"a signal kept before or during a wait that holds nothing",
       [](const ShutdownSignals& s) {
         ::kill(::getpid(), SIGTERM);
         for (;;) {
           auto atOnce = s.EndAtOnce();
           std::this_thread::yield();
         }
       },
       SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          childStart();
          auto signals = ShutdownSignals::Catch();
          if (!signals) ::_exit(2);
          c.body(*signals);
          for (;;) ::pause();
        },
        testing::KilledBySignal(c.endsBy), "");
  }
}

// Libraries reset the stop signals' dispositions while they run (a scanner driver's reader thread
// sets SIGTERM's to the default, others SIGPIPE's), through sigaction or signal, on a thread of
// their own. None of it replaces the handler: a signal that the kernel hands to a thread blocking
// nothing still reaches Wait, with no repair afterwards; and SIGPIPE never ends the process.
TEST(ShutdownSignalsDeathTest, DispositionsALibrarySetsDoNotMatter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto [sent, throughSignal] : {std::pair{SIGTERM, false}, {SIGTERM, true}, {SIGINT, false}, {SIGHUP, true}}) {
    SCOPED_TRACE(std::string(throughSignal ? "signal " : "sigaction ") + ::sigabbrev_np(sent));
    EXPECT_EXIT(
        {
          childStart();
          auto signals = ShutdownSignals::Catch();
          if (!signals) ::_exit(2);
          startOpenThread();
          // A driver changes them on a thread of its own while the catcher holds them.
          std::jthread driver([throughSignal] {
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
              if (throughSignal) {
                ::signal(sig, SIG_DFL);
              } else {
                setDisposition(sig, SIG_DFL);
              }
            }
          });
          driver.join();
          int fds[2];
          if (::pipe(fds) != 0) ::_exit(3);
          ::close(fds[0]);
          std::jthread writer([&] {
            if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(4);
          });
          writer.join();
          ::kill(::getpid(), sent);
          ::_exit(signals->Wait() == sent ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Libraries start threads of their own that block nothing (some before main runs), and the kernel
// hands a signal sent to the process to such a thread. It still reaches Wait, also after a library
// reset the disposition on a road the program does not see and the handler was put back.
TEST(ShutdownSignalsDeathTest, ASignalThatReachesAThreadBlockingNothingIsHandedOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        childStart();
        startOpenThread();
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
          auto signals = ShutdownSignals::Catch();
          if (!signals) ::_exit(2);
          ::kill(::getpid(), sig);
          if (signals->Wait() != sig) ::_exit(3);
        }
        auto signals = ShutdownSignals::Catch();
        if (!signals) ::_exit(2);
        // The C library's own sigaction, which a library might reach, then the repair.
        using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
        const auto libc = reinterpret_cast<SigactionFn>(::dlsym(RTLD_NEXT, "sigaction"));
        if (libc == nullptr) ::_exit(5);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        libc(SIGTERM, &dfl, nullptr);
        ShutdownSignals::Reassert();
        ::kill(::getpid(), SIGTERM);
        ::_exit(signals->Wait() == SIGTERM ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

// A SIGHUP ignored at start (nohup) stays ignored, also by a thread that blocks nothing, and the
// other signals are taken as ever.
TEST(ShutdownSignalsDeathTest, AHangupIgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held before the catcher" : "caught");
    EXPECT_EXIT(
        {
          ::alarm(kDeadlineSeconds);
          setDisposition(SIGHUP, SIG_IGN);
          if (hold) HoldStopSignals();
          auto signals = ShutdownSignals::Catch();
          if (!signals) ::_exit(2);
          startOpenThread();
          ::kill(::getpid(), SIGHUP);
          ::kill(::getpid(), SIGTERM);
          if (signals->Wait() != SIGTERM) ::_exit(3);
          struct sigaction now {};
          ::sigaction(SIGHUP, nullptr, &now);
          ::_exit(now.sa_handler == SIG_IGN ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
  }
}

// The modes of the program that are no agent get the signals as they came: a signal held
// meanwhile acts then, and the mask and the dispositions are those of the start again.
TEST(ShutdownSignalsDeathTest, ReleasedSignalsActAsTheyCame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool openThread : {false, true}) {
    SCOPED_TRACE(openThread ? "handled by an open thread" : "pending");
    EXPECT_EXIT(
        {
          childStart();
          HoldStopSignals();
          if (openThread) startOpenThread();
          // Pending, or handled by that thread before or after the release: it ends the process.
          ::kill(::getpid(), SIGTERM);
          ReleaseStopSignals();
          for (;;) ::pause();
        },
        testing::KilledBySignal(SIGTERM), "");
  }
  EXPECT_EXIT(
      {
        childStart();
        HoldStopSignals();
        ReleaseStopSignals();
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        struct sigaction term {};
        ::sigaction(SIGTERM, nullptr, &term);
        ::_exit(sigismember(&mask, SIGTERM) == 0 && sigismember(&mask, SIGPIPE) == 0 && term.sa_handler == SIG_DFL ? 0
                                                                                                                   : 2);
      },
      testing::ExitedWithCode(0), "");
}

// The starter blocks the stop signals before it runs the agent program: those it names as its own
// count as open at the start, those blocked before it stay blocked, and the name is not passed on.
TEST(ShutdownSignalsDeathTest, TheStartersHoldIsNoPartOfTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        childStart();
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        ::setenv(kStarterHeldVariable, std::to_string((1u << SIGTERM) | (1u << SIGHUP)).c_str(), 1);
        HoldStopSignals();
        if (::getenv(kStarterHeldVariable) != nullptr) ::_exit(2);
        ReleaseStopSignals();
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        ::_exit(sigismember(&mask, SIGTERM) == 0 && sigismember(&mask, SIGHUP) == 0 && sigismember(&mask, SIGINT) == 1
                    ? 0
                    : 3);
      },
      testing::ExitedWithCode(0), "");
}

// A child of fork gets the signals back, and its libraries' dispositions are theirs again.
TEST(ShutdownSignals, ChildrenOfForkGetTheSignalsBack) {
  auto signals = ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value());
  pid_t child = ::fork();
  if (child == 0) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    bool open = true;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) open = open && !sigismember(&mask, sig);
    setDisposition(SIGTERM, SIG_IGN);
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    ::_exit(!open ? 1 : term.sa_handler != SIG_IGN ? 2 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "a child inherited the blocked signals";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a child's own disposition was not set";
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
