// The machine-wide updater as the real executable, in a private machine: the installation turns it
// on as root, a user's agent reads the setting, and the run the timer starts finds its way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "src/machineupdate/machineupdate_internal.h"
#include "src/platform/programs.h"
#include "src/platform/registry.h"
#include "src/platform/systemd.h"
#include "src/platform/tasks.h"
#include "testing/agentrun/agent_run.h"

namespace quillpost::machineupdate {
namespace {

namespace fs = std::filesystem;

// The words of a unit's ExecStart= line, as systemd reads the quoting ExecLine writes.
std::vector<std::string> execStart(const std::string& unit) {
  std::istringstream lines(unit);
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 10; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        if (quoted) words.push_back(word);
        quoted = !quoted;
        word.clear();
      } else if (quoted && c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (quoted && (c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        word += line[++i];
      } else if (quoted) {
        word += c;
      }
    }
  }
  return words;
}

TEST(MachineUpdateProcess, SetupAsRootTheUsersAgentAndTheTimersRunShareOneMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine-wide modes run only as root";
  qp_testing::TempDir machine;
  const fs::path install = machine / "Programs" / "Quillpost";
  const fs::path program = install / "quillpost";
  fs::create_directories(install);
  // The program as installed there, its starter and the agent program (links when they can be:
  // the test build's agent program is large).
  const fs::path built = QP_AGENT_EXE;
  for (auto name : {platform::kAgentProgram, platform::kAgentBinary}) {
    std::error_code linked;
    fs::create_hard_link(built.parent_path() / name, install / name, linked);
    if (linked) fs::copy_file(built.parent_path() / name, install / name);
  }

  qp_testing::AgentWorld world(program);
  const platform::Registry registry(world.tmp / "registry");
  // The installation names its folder in the machine hive.
  ASSERT_TRUE(registry.SetString(platform::Hive::LocalMachine, kInstallKey, "Path", install.string()));
  const platform::TaskScheduler tasks(machine / "tasks");
  const platform::Systemd systemd(machine / "systemd");
  const std::vector<std::string> env = {
      std::string(platform::kTasksRootVariable) + "=" + tasks.Root().string(),
      std::string(platform::kSystemdRootVariable) + "=" + (machine / "systemd").string()};

  // The installation turns automatic updates on, as root.
  auto setup = world.start({"--machine-update-setup=1"}, env);
  ASSERT_EQ(setup->Wait(), 0) << setup->Output();
  EXPECT_TRUE(tasks.Definition(kTaskName).has_value());
  EXPECT_EQ(registry.GetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate"), "1");
  EXPECT_EQ(fs::status(registry.HiveFile(platform::Hive::LocalMachine)).permissions(), fs::perms(0644));
  std::string service = qp_testing::ReadFile(systemd.UnitDir() / kServiceUnit);
  EXPECT_TRUE(fs::exists(systemd.UnitDir() / kTimerUnit));
  EXPECT_EQ(execStart(service), (std::vector<std::string>{program.string(), "--machine-update"})) << service;

  // The user's agent, another process, reads the machine's setting.
  const fs::path scans = world.tmp / "scans";
  fs::create_directories(scans);
  auto agent = world.start({"--fake-scanner", scans.string()}, env);
  ASSERT_TRUE(world.logShows("msg=\"agent running\"")) << agent->Output();
  std::string log = qp_testing::ReadFile(world.log);
  EXPECT_NE(log.find("scope=machine"), std::string::npos) << log;
  EXPECT_NE(log.find("autoUpdate=true"), std::string::npos) << log;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();

  // The timer's run: the unit's own command line. This build names no trusted root, which the
  // run says in the updater's log, found beside the installation.
  auto words = execStart(service);
  ASSERT_EQ(words.size(), 2u);
  qp_testing::AgentWorld timer(words[0]);
  auto run = timer.start(
      {words[1]},
      {env[0], env[1], std::string(platform::kRegistryRootVariable) + "=" + (world.tmp / "registry").string()});
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  std::string updateLog = qp_testing::ReadFile(machine / "Programs" / kWorkFolder / "update.log");
  EXPECT_NE(updateLog.find("updates cannot be verified"), std::string::npos) << updateLog;
}

}  // namespace
}  // namespace quillpost::machineupdate
