// The real executable on a virtual desktop, left alone long enough for the web engine's own
// housekeeping to run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/agentrun/agent_run.h"

namespace quillpost::app {
namespace {

using namespace std::chrono_literals;

// The engine drops the script context of the page's calls after ten idle seconds, a moment
// nothing outside the process shows, so this waits well past it: the agent must still run (a
// sanitizer build once died there) and then stop cleanly.
TEST(AgentDesktop, OutlivesTheIdlePage) {
  std::string why;
  auto desktop = qp_testing::AgentDesktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  qp_testing::AgentWorld w(QP_AGENT_EXE);
  std::vector<std::string> env = desktop->env();
  // GTK and its libraries keep allocations for the life of the process.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  auto agent = w.start({}, env);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << agent->Output();
  ASSERT_TRUE(desktop->menuShows("Settings…")) << agent->Output();

  EXPECT_FALSE(agent->Ends(45s)) << agent->Output();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

}  // namespace
}  // namespace quillpost::app
