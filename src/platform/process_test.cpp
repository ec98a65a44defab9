#include "src/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

TEST(StartDetached, PassesArgumentsVerbatimWithoutAShell) {
  qp_testing::TempDir tmp;
  fs::path program = tmp / "bin" / "recorder";
  qp_testing::WriteRecorder(program);
  std::vector<std::string> args = {"quillpost://pair?code=1&x=2", "two words", "$(touch pwned)", ""};

  ASSERT_TRUE(StartDetached(program, args).has_value());
  auto got = qp_testing::WaitForFile(qp_testing::ArgvFile(program));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "quillpost://pair?code=1&x=2\ntwo words\n$(touch pwned)\n\n");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(StartDetached, RunsInItsOwnSessionWithNothingInheritedAndLeavesNoChild) {
  qp_testing::TempDir tmp;
  fs::path pidFile = tmp / "pid";
  // A descriptor the test leaves inheritable, as a careless library might.
  int leaked = ::open((tmp / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  // The shell tells its pid and becomes "sleep", which the test then inspects from outside.
  std::string script =
      "echo $$ > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " + pidFile.string() + "; exec sleep 30";
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", script}).has_value());
  ::close(leaked);

  // The intermediate process was reaped and the program is not our child.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto pidText = qp_testing::WaitForFile(pidFile);
  ASSERT_TRUE(pidText.has_value());
  pid_t pid = std::stoi(*pidText);
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 500 && qp_testing::ReadFile(proc / "comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream stat(qp_testing::ReadFile(proc / "stat"));
  std::string field;
  for (int i = 0; i < 6; ++i) stat >> field;  // the sixth field is the session id
  EXPECT_EQ(field, std::to_string(pid)) << "not a session leader";
  // "sleep" may hold a file open for a moment while it starts; an inherited descriptor stays.
  const std::vector<std::string> want = {"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  std::vector<std::string> fds;
  for (int i = 0; i < 500; ++i) {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
      fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec) fds.push_back(e.path().filename().string() + "=" + target.string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, want);
  ::kill(pid, SIGKILL);
}

TEST(StartDetached, AProgramThatCannotRunIsAnError) {
  qp_testing::TempDir tmp;
  auto missing = StartDetached(tmp / "missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();

  qp_testing::WriteFile(tmp / "not-executable", "#!/bin/sh\n");
  auto denied = StartDetached(tmp / "not-executable", {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().Message().find("not-executable"), std::string::npos);
}

}  // namespace
}  // namespace quillpost::platform
