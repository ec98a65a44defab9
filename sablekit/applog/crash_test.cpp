#include "sablekit/applog/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/applog/applog.h"
#include "sablekit/log/text.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/logs/log_routes.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace sablekit::applog {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

Options optionsIn(const fs::path& dir) {
  return Options{
      .product = "Quillpost.app", .version = "1.2.3", .dir = dir, .name = "quillpost", .os = "linux", .arch = "amd64"};
}

void restoreDefaultLogger() { log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(log::StderrWriter()))); }

// Recurses until the thread's stack runs out. The volatile depth keeps the compiler from seeing
// an endless recursion or turning it into a loop.
volatile int kDepthLimit = 1 << 30;
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= kDepthLimit) return frame[0];
  return recurse(depth + 1) + frame[0];
}

class CrashCapture : public testing::Test {
 protected:
  // The child must see the parent's temporary folder: fork without exec.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// A real crash of a child process: the child sets up logging as the agent does and dies; the next
// start in the same folder reports it once, in the log file and to the server at sign-in, and
// starts with an empty crash file.
TEST_F(CrashCapture, ACrashedRunIsReportedAtTheNextStart) {
  struct Case {
    std::string name;
    void (*crash)();
    int signal;
    std::vector<std::string> want;  // texts the report holds
  };
  const Case cases[] = {
      {"fatal signal", [] { std::raise(SIGSEGV); }, SIGSEGV, {"fatal signal 11 (SEGV)\n", "backtrace:\n"}},
      {"stack overflow on the main thread", [] { (void)recurse(0); }, SIGSEGV, {"fatal signal 11 (SEGV)\n"}},

      {"uncaught exception",
       [] {
         try {
           throw std::runtime_error("the disk is on fire");
         } catch (...) {
           std::terminate();
         }
       },
       SIGABRT,
       {"terminate called after an uncaught exception: the disk is on fire\n", "backtrace:\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    EXPECT_EXIT(
        {
          auto logs = applog::Setup(optionsIn(tmp.path()));
          if (!logs || !(*logs)->crash) std::_Exit(3);
          c.crash();
        },
        testing::KilledBySignal(c.signal), "");
    std::string report = ReadFile(tmp / "quillpost.crash.log");
    for (const auto& w : c.want) EXPECT_NE(report.find(w), std::string::npos) << w << " in:\n" << report;
    EXPECT_EQ(report.find("fatal signal 6"), std::string::npos) << "terminate's abort is not reported twice";

    auto logs = applog::Setup(optionsIn(tmp.path()));
    ASSERT_TRUE(logs.has_value());
    EXPECT_TRUE(fs::exists(tmp / "quillpost.crash.log")) << "armed again";
    EXPECT_EQ(ReadFile(tmp / "quillpost.crash.log"), "") << "emptied at the start";
    auto server = qp_testing::fakeserver::FakeServer::Start();
    ASSERT_TRUE(server.has_value());
    auto routes = qp_testing::fakeserver::InstallLogRoutes(**server);
    ASSERT_TRUE(
        (*logs)->reporter->Configure({.BaseURL = (*server)->Origin(), .Token = "crash-test-token", .OrgID = "o"}));
    (*logs)->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "quillpost.crash.log"))) << "a clean end leaves no crash file";
    auto sent = routes->Lines();
    ASSERT_EQ(sent.size(), 2u) << "the crash and the started record";
    EXPECT_EQ(sent[0].level, "error");
    EXPECT_NE(sent[0].msg.find("level=ERROR msg=\"the previous run crashed\" report="), std::string::npos);
    EXPECT_NE(sent[0].msg.find(c.want[0].substr(0, 20)), std::string::npos) << sent[0].msg;
    EXPECT_NE(sent[1].msg.find("level=INFO+2 msg=started"), std::string::npos);
    std::string log = ReadFile(tmp / "quillpost.log");
    auto at = log.find("level=ERROR msg=\"the previous run crashed\" report=");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, log.find("msg=started", at)) << "reported before the started record";
    EXPECT_NE(log.find(c.want[0].substr(0, 20), at), std::string::npos) << log;
  }
  restoreDefaultLogger();
}

// A clean shutdown disarms capture and removes the crash file it leaves empty; a later crash
// writes none.
TEST_F(CrashCapture, ACleanShutdownDisarmsItAndLeavesNoCrashFile) {
  qp_testing::TempDir tmp;
  EXPECT_EXIT(
      {
        auto logs = applog::Setup(optionsIn(tmp.path()));
        (*logs)->Close();
        std::raise(SIGSEGV);
      },
      // Whatever handled the signal before (the default, or a sanitizer's report) does so again.
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "quillpost.crash.log")));
}

// Only the file capture made is removed: one put in its place while the agent ran is left alone.
TEST_F(CrashCapture, DisarmingLeavesAFileThatReplacedTheCrashFile) {
  qp_testing::TempDir tmp;
  fs::path file = tmp / "crash.log";
  ASSERT_TRUE(ArmCrashCapture(file));
  fs::rename(file, tmp / "moved.log");
  WriteFile(file, "");
  DisarmCrashCapture();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(tmp / "moved.log")) << "no longer the crash file's name";
}

TEST_F(CrashCapture, AForkedChildThatCrashesLeavesTheFileAlone) {
  qp_testing::TempDir tmp;
  fs::path file = tmp / "crash.log";
  ASSERT_TRUE(ArmCrashCapture(file));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::raise(SIGSEGV);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  DisarmCrashCapture();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_FALSE(fs::exists(file)) << "empty, so removed";
}

// Arms crash capture into CRASH_CHILD_FILE and overflows the stack of a thread it starts. Run only
// as a child of the test below.
TEST(CrashChild, OverflowOnAThread) {
  const char* file = std::getenv("CRASH_CHILD_FILE");
  if (file == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  if (!ArmCrashCapture(file)) std::_Exit(3);
  std::thread([] { (void)recurse(0); }).join();
  std::_Exit(0);
}

// A stack overflow on a thread other than the one that armed capture is reported too: the handler
// needs a stack of its own on every thread. The child runs with a sanitizer's own per-thread
// stacks turned off, so only the program's count.
TEST_F(CrashCapture, AStackOverflowOnAnyThreadIsReported) {
  qp_testing::TempDir tmp;
  std::string file = (tmp / "crash.log").string();
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) envs.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  envs.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "use_sigaltstack=0");
  envs.push_back("CRASH_CHILD_FILE=" + file);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashChild.OverflowOnAThread";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  std::string report = ReadFile(file);
  EXPECT_NE(report.find("fatal signal 11 (SEGV)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
}

TEST(PreviousCrash, GivesTheReportOfACrashedRun) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string want;
  };
  const std::string big(20'000, 'x');
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"empty", "", ""},
      {"only line feeds", "\n\n\r\n", ""},
      {"kept untrimmed", "\nfatal signal 11\n", "\nfatal signal 11\n"},
      {"exactly at the limit", std::string(12'288, 'y'), std::string(12'288, 'y')},
      {"cut at the limit", big, std::string(12'288, 'x') + "\n[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    if (c.file) WriteFile(tmp / "crash.log", *c.file);
    EXPECT_EQ(PreviousCrash(tmp / "crash.log"), c.want);
  }
}

// With capture or without, an empty report is no crash, and a clean end leaves no crash file.
TEST(PreviousCrash, AnEmptyReportGivesNoRecordAndTheFileIsRemoved) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture on" : "capture off");
    qp_testing::TempDir tmp;
    WriteFile(tmp / "quillpost.crash.log", "\n\n");
    auto options = optionsIn(tmp.path());
    options.crash_capture = capture;
    auto logs = applog::Setup(std::move(options));
    ASSERT_TRUE(logs.has_value());
    (*logs)->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "quillpost.crash.log")));
    EXPECT_EQ(ReadFile(tmp / "quillpost.log").find("crashed"), std::string::npos);
  }
  restoreDefaultLogger();
}

}  // namespace
}  // namespace sablekit::applog
