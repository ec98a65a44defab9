/*
 * Runs this test program again as a child limited to one test and controls that child. The
 * constructor spawns it with the current environment plus extra variables. Kill sends SIGKILL and
 * Wait reaps it, and the destructor does both only while a child is still unreaped.
 */
#include "testing/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qp_testing {

ChildOfThisTest::ChildOfThisTest(std::string_view test, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // Added variables follow the inherited ones, so a name that is already set appears twice in the
  // child's environment.
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(test);
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
}

ChildOfThisTest::~ChildOfThisTest() {
  if (pid_ > 0) {
    Kill();
    Wait();
  }
}

void ChildOfThisTest::Kill() { ::kill(pid_, SIGKILL); }

int ChildOfThisTest::Wait() {
  int status = 0;
  // Retries when a signal interrupts the wait. Clearing pid_ afterwards keeps the destructor from
  // killing or waiting again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace qp_testing
