// This test program started again as a child process running one test, for tests that kill a
// process at a chosen point (crash tests) and look at what it left.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

namespace qp_testing {

class ChildOfThisTest {
 public:
  // Starts this program with `--gtest_filter=<test>` and the variables added to the environment;
  // its standard output (its own test report) is discarded, its errors go to standard error.
  ChildOfThisTest(std::string_view test, const std::map<std::string, std::string>& vars);
  // Kills the child if it still runs, and waits for it.
  ~ChildOfThisTest();
  ChildOfThisTest(const ChildOfThisTest&) = delete;
  ChildOfThisTest& operator=(const ChildOfThisTest&) = delete;

  void Kill();
  // Waits for the child to end; its wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
};

}  // namespace qp_testing
