// The real executable on a virtual desktop, left alone long enough for the web engine's own
// housekeeping to run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/processes.h"
#include "testing/agentrun/agent_run.h"

namespace quillpost::app {
namespace {

using namespace std::chrono_literals;

// The build's own executable, or another one named by the environment (an optimised build).
const std::filesystem::path kAgent = [] {
  const char* other = ::getenv("QP_AGENT_UNDER_TEST");
  return other != nullptr && *other != '\0' ? std::filesystem::path(other) : std::filesystem::path(QP_AGENT_EXE);
}();

// The engine drops the script context of the page's calls after ten idle seconds, a moment
// nothing outside the process shows, so this waits well past it: the agent must still run (a
// sanitizer build once died there) and then stop cleanly.
TEST(AgentDesktop, OutlivesTheIdlePage) {
  std::string why;
  auto desktop = qp_testing::AgentDesktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  qp_testing::AgentWorld w(kAgent);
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

// The tray host takes its name once, as a real one does: before the agent starts, or only as the
// agent's tray library asks who owns it. Either way the library may see the name before its own
// bus connection is handed over, and then its item never registers (a loaded machine's lost race,
// forced here): the agent makes its item again, and the icon shows.
TEST(AgentDesktop, TheTrayIconShowsWheneverTheHostTakesItsName) {
  struct Row {
    const char* name;
    bool whenAsked;
    bool raceLost;
  };
  for (const Row& row : {Row{"name taken before", false, false}, Row{"name taken as the agent asks", true, false},
                         Row{"name taken before, first item's race lost", false, true},
                         Row{"name taken as the agent asks, first item's race lost", true, true}}) {
    SCOPED_TRACE(row.name);
    std::string why;
    auto desktop = qp_testing::AgentDesktop::Start(&why, {.reannounce = false, .whenAsked = row.whenAsked});
    if (!desktop) GTEST_SKIP() << why;
    qp_testing::AgentWorld w(kAgent);
    std::vector<std::string> env = desktop->env();
    if (row.raceLost) {
      std::ranges::copy(qp_testing::AgentDesktop::FirstTrayItemLosesItsRace(), std::back_inserter(env));
      // The preloaded library comes before the sanitizer's runtime, which would refuse to start.
      env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0");
    } else {
      env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    }
    auto agent = w.start({}, env);
    EXPECT_TRUE(desktop->menuShows("Settings…")) << agent->Output() << qp_testing::ReadFile(w.log);
    EXPECT_TRUE(desktop->watcher->NameTaken());
    // The lost race was met and mended: an item made again reached the host (on a loaded machine
    // the second may take longer than the wait for it, and a third is made).
    if (row.raceLost) {
      EXPECT_TRUE(w.logShows("msg=\"tray icon shown\"")) << qp_testing::ReadFile(w.log);
      EXPECT_EQ(w.logCount("msg=\"tray icon shown\" tries=1"), 0u) << qp_testing::ReadFile(w.log);
    }
    EXPECT_EQ(w.logCount("msg=\"no tray icon\""), 0u) << qp_testing::ReadFile(w.log);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0) << agent->Output();
  }
}

// A desktop without a tray host: the agent runs, and its log says that it shows no icon.
TEST(AgentDesktop, NoTrayHostIsLogged) {
  std::string why;
  auto display = qp_testing::VirtualDisplay::Start(&why);
  if (!display) GTEST_SKIP() << why;
  auto bus = qp_testing::PrivateBus::Start(&why);
  if (!bus) GTEST_SKIP() << why;
  qp_testing::AgentWorld w(kAgent);
  auto agent = w.start({}, {"DISPLAY=" + display->Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(),
                            "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  EXPECT_TRUE(w.logShows("level=WARN msg=\"no tray icon\" error=\"the desktop has no tray host"))
      << agent->Output() << qp_testing::ReadFile(w.log);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// A line of a /proc file that starts with `key`, without the key; empty when there is none.
std::string procLine(int pid, const std::string& file, const std::string& key) {
  std::istringstream in(qp_testing::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// Whether the process is gone or has ended and waits to be reaped.
bool ended(int pid) {
  const std::string stat = qp_testing::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The web engine starts its helper processes itself. They start as the agent's own children do:
// with the stop signals open and the open-file limit the agent started with (the agent raises its
// own), so that a stop reaches them and they end with it rather than by the kill that follows
// when they outlive it.
TEST(AgentDesktop, TheWebEnginesHelpersStartWithTheStartingSignalsAndLimit) {
  std::string why;
  auto desktop = qp_testing::AgentDesktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  // A soft limit of its own, below the hard one that the agent raises its own to.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  constexpr rlim_t kStartLimit = 1000;
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= kStartLimit) GTEST_SKIP() << "hard open-file limit too low";
  rlimit low = before;
  low.rlim_cur = kStartLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  qp_testing::AgentWorld w(kAgent);
  std::vector<std::string> env = desktop->env();
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  auto agent = w.start({}, env);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << agent->Output();
  (void)::setrlimit(RLIMIT_NOFILE, &before);  // the test's own children need no low limit

  // The web and the network process, once both exist.
  std::vector<int> helpers;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    helpers.clear();
    for (int pid : platform::ProcessTable().ChildrenOf(agent->Pid())) {
      if (qp_testing::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "comm").starts_with("WebKit"))
        helpers.push_back(pid);
    }
    if (helpers.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(helpers.size(), 2u) << agent->Output();

  for (int pid : helpers) {
    SCOPED_TRACE(qp_testing::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "comm"));
    const unsigned long long blocked = std::stoull(procLine(pid, "status", "SigBlk:"), nullptr, 16);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) EXPECT_EQ(blocked & (1ULL << (sig - 1)), 0u) << sig;
    std::istringstream limits(procLine(pid, "limits", "Max open files"));
    rlim_t soft = 0;
    limits >> soft;
    EXPECT_EQ(soft, kStartLimit);
  }
  // The agent's stop sends them a stop signal, and they end with it.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
  for (int pid : helpers) EXPECT_TRUE(ended(pid)) << pid;
}

}  // namespace
}  // namespace quillpost::app
