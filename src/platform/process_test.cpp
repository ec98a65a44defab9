/*
 * Tests StartDetached, RunAndWait and the posix_spawn replacement by running real programs
 * (/bin/sh, /bin/cat, a recorder) and checking from outside what each one saw: its arguments,
 * working folder, environment, session, open descriptors, exit status, blocked signals and
 * open-file limit. The shell scripts write a result under a .tmp name and then rename it, so a
 * check that waits for the file finds either nothing or the whole text. The test that changes
 * RLIMIT_NOFILE puts it back through a scope guard, so later tests in the same process get the old
 * limit.
 */
#include "src/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

#include "sablekit/base/context.h"
#include "src/platform/open_files.h"
#include "src/platform/signals.h"
#include "testing/recorder/recorder.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

TEST(StartDetached, PassesArgumentsVerbatimWithoutAShell) {
  qp_testing::TempDir tmp;
  fs::path program = tmp / "bin" / "recorder";
  qp_testing::WriteRecorder(program);
  // A shell would treat these arguments specially (&, ?, a space, a command substitution), and the
  // last one is empty; each must still reach the program as one argv entry, exactly as given.
  std::vector<std::string> args = {"quillpost://pair?code=1&x=2", "two words", "$(touch pwned)", ""};

  ASSERT_TRUE(StartDetached(program, args).has_value());
  auto got = qp_testing::WaitForFile(qp_testing::ArgvFile(program));
  ASSERT_TRUE(got.has_value());
  // Each argument is followed by a newline, so the empty last argument is the lone final newline.
  EXPECT_EQ(*got, "quillpost://pair?code=1&x=2\ntwo words\n$(touch pwned)\n\n");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(StartDetached, RunsInItsOwnSessionWithNothingInheritedAndLeavesNoChild) {
  qp_testing::TempDir tmp;
  fs::path pidFile = tmp / "pid";
  // A descriptor the test leaves inheritable, as a careless library might.
  int leaked = ::open((tmp / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  // The descriptor has no O_CLOEXEC, so exec alone would pass it on; only the close_range in
  // execChild keeps it from the program, and the descriptor check below shows whether it did.
  ASSERT_GE(leaked, 0);
  // The shell tells its pid and becomes "sleep", which the test then inspects from outside.
  std::string script =
      "echo $$ > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " + pidFile.string() + "; exec sleep 30";
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", script}).has_value());
  ::close(leaked);

  // The intermediate process was reaped and the program is not our child.
  int status;
  // StartDetached has reaped the intermediate process, and the program was re-parented, so this
  // process has no children left and waitpid fails with ECHILD rather than returning 0.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto pidText = qp_testing::WaitForFile(pidFile);
  ASSERT_TRUE(pidText.has_value());
  // The shell's $$ is still the pid after it execs sleep, because exec keeps the process.
  pid_t pid = std::stoi(*pidText);
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  // This waits until exec has happened, so that the stat and fd checks look at sleep rather than
  // at the shell.
  qp_testing::Eventually([&] { return qp_testing::ReadFile(proc / "comm") == "sleep\n"; });
  std::istringstream stat(qp_testing::ReadFile(proc / "stat"));
  std::string field;
  // The fields are pid, (comm), state, ppid, pgrp and session; splitting on spaces works here only
  // because the name sleep has none.
  for (int i = 0; i < 6; ++i) stat >> field;  // the sixth field is the session id
  // setsid makes the caller's pid its session id, so a session leader has the two equal.
  EXPECT_EQ(field, std::to_string(pid)) << "not a session leader";
  // "sleep" may hold a file open for a moment while it starts; an inherited descriptor stays.
  const std::vector<std::string> want = {"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  std::vector<std::string> fds;
  qp_testing::Eventually([&] {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
      fs::path target = fs::read_symlink(e.path(), ec);
      // A link that can't be read, such as one closed while the folder was listed, is skipped
      // rather than failing the check.
      if (!ec) fds.push_back(e.path().filename().string() + "=" + target.string());
    }
    // Sorting removes any dependence on the order in which the directory lists descriptors.
    std::sort(fds.begin(), fds.end());
    return fds == want;
  });
  // The result of Eventually is not checked; repeating the comparison here makes a timeout report
  // the descriptors that were actually seen.
  EXPECT_EQ(fds, want);
  ::kill(pid, SIGKILL);
}

TEST(StartDetached, AProgramThatCannotRunIsAnError) {
  qp_testing::TempDir tmp;
  // execv's ENOENT comes back through the report pipe and becomes a not-exist error.
  auto missing = StartDetached(tmp / "missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();

  qp_testing::WriteFile(tmp / "not-executable", "#!/bin/sh\n");
  auto denied = StartDetached(tmp / "not-executable", {});
  ASSERT_FALSE(denied.has_value());
  // Only the program's name in the message is checked, whatever errno the exec gave.
  EXPECT_NE(denied.error().Message().find("not-executable"), std::string::npos);
}

TEST(StartDetached, StartsInTheFolderWithTheEnvironmentItIsGiven) {
  qp_testing::TempDir tmp;
  fs::path out = tmp / "out";
  StartOptions options;
  options.workDir = tmp.path();
  options.env = std::vector<std::string>{"ONLY=this"};
  // pwd and the relative out.tmp both depend on the chdir to workDir happening before exec; PWD is
  // filtered out because the shell sets it itself, so ONLY=this should be all that remains.
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "(pwd; env | grep -v '^PWD=' | sort) > out.tmp; mv out.tmp out"}, options)
                  .has_value());
  auto got = qp_testing::WaitForFile(out);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp.path().string() + "\nONLY=this\n");

  options.workDir = tmp / "missing";
  // /bin/sh exists, but chdir fails in the child with ENOENT and that failure is reported through
  // the pipe.
  auto bad = StartDetached("/bin/sh", {"-c", "true"}, options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().IsNotExist()) << bad.error().Message();
}

TEST(RunAndWait, ReturnsTheExitCodeOfTheProgramRunWithItsArguments) {
  qp_testing::TempDir tmp;
  struct Case {
    std::string script;
    int code;
  };
  // 255 is the largest code that WEXITSTATUS can carry.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"printf '%s|' \"$@\" > args; exit 7", 7}};
  for (const auto& c : cases) {
    StartOptions options;
    options.workDir = tmp.path();
    // With sh -c, the word after the script becomes $0 ("sh") and the rest become $1 to $3; the
    // last case prints those three, each followed by |.
    auto got = RunAndWait(sablekit::base::Context::Background(), "/bin/sh",
                          {"-c", c.script, "sh", "/x", "{A-B}", "a b"}, options);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.code) << c.script;
  }
  // Only the last case writes args; the braces and the space arrive unsplit and unexpanded.
  EXPECT_EQ(qp_testing::ReadFile(tmp / "args"), "/x|{A-B}|a b|");

  auto missing = RunAndWait(sablekit::base::Context::Background(), tmp / "missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  // The shell ends by SIGKILL, so WIFEXITED is false and the error names signal 9.
  auto signalled = RunAndWait(sablekit::base::Context::Background(), "/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(signalled.has_value());
  EXPECT_NE(signalled.error().Message().find("killed by signal 9"), std::string::npos) << signalled.error().Message();
}

TEST(RunAndWait, AnEndedContextKillsTheProgramAndWhatItStarted) {
  qp_testing::TempDir tmp;
  auto [ctx, cancel] = sablekit::base::WithCancel(sablekit::base::Context::Background());
  // The program starts a child of its own and waits; both must go.
  std::string script = "sleep 30 & echo $! > child.tmp; mv child.tmp child; wait";
  // Cancelling only once the child file exists makes sure the background sleep is already running,
  // in the shell's process group, when the kill comes.
  std::jthread canceller([&, cancel = cancel] {
    if (qp_testing::WaitForFile(tmp / "child")) cancel();
  });
  StartOptions options;
  options.workDir = tmp.path();
  auto start = std::chrono::steady_clock::now();
  // On cancel, RunAndWait's OnDone handler kills -child, the whole group, which reaches the sleep
  // as well as the shell.
  auto got = RunAndWait(ctx, "/bin/sh", {"-c", script}, options);
  // Well under the 30 s of the grandchild's sleep, which the call must not wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(got.has_value());
  // The kill came from the context, so the error wraps Canceled instead of naming signal 9.
  EXPECT_TRUE(got.error().Is(sablekit::base::Canceled())) << got.error().Message();
  pid_t grandchild = std::stoi(qp_testing::ReadFile(tmp / "child"));
  EXPECT_TRUE(qp_testing::Eventually([&] {
    std::string stat = qp_testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    // Killed, it is gone or a zombie waiting for init.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));

  // ctx has already ended, so RunAndWait returns its error before starting anything.
  auto late = RunAndWait(ctx, "/bin/sh", {"-c", "exit 0"});
  EXPECT_FALSE(late.has_value());
}

// Libraries start some programs through posix_spawn, where no fork handler runs: those programs
// too start with the stop signals open (unless the caller chose their mask) and the starting
// open-file limit.
TEST(PosixSpawn, ProgramsStartWithTheStopSignalsOpenAndTheStartingLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // An unlimited or small hard limit can't show the difference between 200 and the raised limit.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) GTEST_SKIP() << "no usable hard limit";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 200;
  // 200 is the soft limit in force when RaiseOpenFileLimit runs, and it is the value each spawned
  // program should report.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(RaiseOpenFileLimit());
  auto signals = ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value());

  struct Case {
    const char* name;
    bool attr;
    bool ownMask;  // the caller blocks SIGTERM in the program's mask
    const char* want;
  };
  // SigBlk's bits: SIGTERM is 0x4000.
  for (const Case& c : {Case{"no attributes", false, false, "0000000000000000 200"},
                        Case{"attributes without a mask", true, false, "0000000000000000 200"},
                        Case{"the caller's own mask", true, true, "0000000000004000 200"}}) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir dir;
    const fs::path out = dir / "out";
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    // cat's standard output goes to out, so it writes its own status and limits there.
    ASSERT_EQ(::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
    posix_spawnattr_t attr;
    ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
    // spawnOpen leaves the mask alone only when POSIX_SPAWN_SETSIGMASK is set, so SIGTERM stays
    // blocked in this case alone.
    if (c.ownMask) {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGTERM);
      ASSERT_EQ(::posix_spawnattr_setsigmask(&attr, &mask), 0);
      ASSERT_EQ(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK), 0);
    }
    const char* argv[] = {"/bin/cat", "/proc/self/status", "/proc/self/limits", nullptr};
    pid_t pid = -1;
    // This resolves to the posix_spawn defined in process.cpp, which forwards to the C library's
    // through dlsym(RTLD_NEXT).
    ASSERT_EQ(::posix_spawn(&pid, "/bin/cat", &actions, c.attr ? &attr : nullptr, const_cast<char* const*>(argv),
                            environ),
              0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    int status = 0;
    // cat has exited by now, so out is complete when it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // "SigBlk:\t<hex>" and "Max open files  <soft>  <hard>  files".
    std::istringstream in(qp_testing::ReadFile(out));
    std::string got;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word, value;
      words >> word;
      // got collects the SigBlk hex and a space, then the soft limit, for example
      // "0000000000004000 200".
      if (word == "SigBlk:" && words >> value) got += value + " ";
      // The limits line splits as Max, open, files, then the soft value, so the second extraction
      // skips "files" and reads the soft limit.
      if (word == "Max" && words >> word && word == "open" && words >> word >> value) got += value;
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quillpost::platform
