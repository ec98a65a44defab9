// Runs the real executable with its folders, registry and runtime folder in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "src/app/install.h"
#include "src/platform/registry.h"
#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

const fs::path kAgent = QP_AGENT_EXE;

// One run of the agent, its standard output and error going to a file.
class Run {
 public:
  Run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output)
      : output_(output) {
    std::vector<std::string> argv = {kAgent.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int err = ::posix_spawn(&pid_, kAgent.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) pid_ = -1;
  }
  ~Run() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or nullopt when the process did not end in time (or died of a signal).
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::string Output() const { return ReadFile(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

// A user's world in a temporary folder: home, runtime folder and registry.
struct World {
  qp_testing::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = home / ".config" / "Vantorium" / "Quillpost2";
  fs::path log = data / "quillpost.log";
  int runs = 0;

  World() { fs::create_directories(home); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
        std::string(platform::kRegistryRootVariable) + "=" + (tmp / "registry").string(),
        "PATH=/usr/bin:/bin",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
    }
    return e;
  }
  std::unique_ptr<Run> start(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> e = env();
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Run>(args, e, tmp / ("output-" + std::to_string(runs++)));
  }
  // Waits until the log holds `needle` (at least `times` times).
  bool logShows(std::string_view needle, std::size_t times = 1, std::chrono::milliseconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (logCount(needle) < times) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::size_t logCount(std::string_view needle) const {
    std::string text = ReadFile(log);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(AgentProcess, ModesThatEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {{"-h"}, {}, 0, "Usage: quillpost"},
      {{"--bogus"}, {}, 2, "unknown option: -bogus"},
      {{"-fake-scanner"}, {}, 2, "option needs a value"},
      {{}, {"VTM_PDF_RENDER_HELPER=0,1600"}, 3, "PDF rendering is not available in this build\n"},
      {{"--machine-update"}, {}, 3, "machine-wide updates are not available in this build\n"},
      {{"--machine-update-setup=1"}, {}, 3, "machine-wide updates are not available in this build\n"},
  };
  for (const auto& c : cases) {
    World w;
    auto run = w.start(c.args, c.env);
    EXPECT_EQ(run->Wait(), c.exitCode) << run->Output();
    EXPECT_NE(run->Output().find(c.output), std::string::npos) << run->Output();
    EXPECT_FALSE(fs::exists(w.data)) << "a mode that ends at once created the data folder";
  }
}

TEST(AgentProcess, FoldersThatCannotBeMadeEndWithOneLineAndCodeOne) {
  World w;
  WriteFile(w.home / ".config", "a file where the folder must be");
  auto run = w.start({});
  EXPECT_EQ(run->Wait(), 1);
  std::string out = run->Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(".config"), std::string::npos) << out;
}

TEST(AgentProcess, RunsUntilSigtermAndLogsItsStartAndStop) {
  World w;
  fs::path scans = w.tmp / "scans";
  fs::create_directories(scans);
  auto run = w.start({"--fake-scanner", scans.string()});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  std::string log = ReadFile(w.log);
  EXPECT_NE(log.find("level=NOTICE msg=started version="), std::string::npos) << log;
  EXPECT_NE(log.find(" os=linux arch=amd64 install="), std::string::npos) << log;
  EXPECT_NE(log.find("scanner=folder folder=" + scans.string()), std::string::npos) << log;
  EXPECT_NE(log.find("msg=stopping signal=TERM"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(w.data / "install-id").size(), 33u);
  EXPECT_TRUE(fs::is_directory(w.home / ".cache" / "Vantorium" / "Quillpost2" / "scancache"));
  EXPECT_EQ(run->Output(), "");
}

TEST(AgentProcess, UnreadableSettingsAreLoggedAndLeftUntouched) {
  World w;
  WriteFile(w.data / "config.json", "{\"Session\": ");
  auto run = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  EXPECT_NE(ReadFile(w.log).find("level=ERROR msg=\"config unreadable; starting empty\" error="), std::string::npos);
  EXPECT_TRUE(w.logShows("settings=" + (w.data / "config.json.new").string()));
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(ReadFile(w.data / "config.json"), "{\"Session\": ");
}

TEST(AgentProcess, BothSettingsFilesUnreadableStillRuns) {
  World w;
  WriteFile(w.data / "config.json", "");
  WriteFile(w.data / "config.json.new", "[1, 2");
  auto run = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  EXPECT_EQ(w.logCount("level=ERROR"), 2u) << ReadFile(w.log);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(ReadFile(w.data / "config.json"), "");
  EXPECT_FALSE(fs::exists(w.data / "config.json.new"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(w.data)) {
    if (e.path().filename().string().starts_with("config.json.new.corrupt-")) {
      ++aside;
      EXPECT_EQ(ReadFile(e.path()), "[1, 2");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(AgentProcess, ASecondLaunchHandsItsLinksToTheFirstAndEnds) {
  World w;
  auto first = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << first->Output();

  auto second = w.start({"vantorium-quillpost://pair?code=SECRET1&host=example.test", "two"});
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_TRUE(w.logShows("msg=\"second launch\" count=2 arg0=vantorium-quillpost://pair?… arg1=two"))
      << ReadFile(w.log);
  EXPECT_EQ(ReadFile(w.log).find("SECRET1"), std::string::npos) << "a pairing code reached the log";
  // The second launch touched no shared file: one "started" record only.
  EXPECT_EQ(w.logCount("msg=started"), 1u);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  // With the first gone, the next launch is a first launch again.
  auto third = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"", 2)) << third->Output();
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(), 0);
}

TEST(AgentProcess, APerUserCopyHandsOverToTheMachineWideCopyWithItsLinks) {
  World w;
  fs::path machine = w.tmp / "machine";
  qp_testing::WriteRecorder(machine / "quillpost");
  platform::Registry registry(w.tmp / "registry");
  ASSERT_TRUE(registry.SetString(platform::Hive::LocalMachine, kInstallKey, "Path", machine.string()).has_value());
  // This executable's own folder is the per-user installation.
  ASSERT_TRUE(
      registry.SetString(platform::Hive::CurrentUser, kInstallKey, "Path", kAgent.parent_path().string()).has_value());

  auto run = w.start({"vantorium-quillpost://pair?code=AB&host=h"});
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(qp_testing::WaitForFile(qp_testing::ArgvFile(machine / "quillpost")),
            "vantorium-quillpost://pair?code=AB&host=h\n");
  EXPECT_FALSE(fs::exists(w.data)) << "the hand-over created the data folder";
  EXPECT_FALSE(fs::exists(w.tmp / "run")) << "the hand-over took the lock";
}

TEST(AgentProcess, AMachineWideCopyThatCannotStartLeavesThisCopyRunning) {
  World w;
  fs::path machine = w.tmp / "machine";
  WriteFile(machine / "quillpost", "not a program");
  platform::Registry registry(w.tmp / "registry");
  ASSERT_TRUE(registry.SetString(platform::Hive::LocalMachine, kInstallKey, "Path", machine.string()).has_value());
  ASSERT_TRUE(
      registry.SetString(platform::Hive::CurrentUser, kInstallKey, "Path", kAgent.parent_path().string()).has_value());

  auto run = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  std::string log = ReadFile(w.log);
  EXPECT_NE(log.find("scope=user"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"machine-wide copy not started\""), std::string::npos) << log;
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
}

}  // namespace
}  // namespace quillpost::app
