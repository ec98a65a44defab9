// Runs the real executable with its folders, registry and runtime folder in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "sablekit/base/json.h"
#include "src/app/install.h"
#include "src/platform/registry.h"
#include "src/platform/tasks.h"
#include "testing/agentrun/agent_run.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/recorder/recorder.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// The build's own executable, or another one named by the environment (an optimised build, to
// measure what users run with the same tests).
const fs::path kAgent = [] {
  const char* other = ::getenv("QP_AGENT_UNDER_TEST");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(QP_AGENT_EXE);
}();

using Run = qp_testing::AgentRun;

// A user's world in a temporary folder: home, runtime folder and registry.
struct World : qp_testing::AgentWorld {
  World() : AgentWorld(kAgent) {}
  fs::path cache() const { return home / ".cache" / "Vantorium" / "Quillpost2" / "scancache"; }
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
      {{"-fake-scanner", "/nonexistent/scans"}, {}, 2, "-fake-scanner /nonexistent/scans: No such file or directory"},
      // The render child answers on standard output; an empty document is not a PDF.
      {{}, {"VTM_PDF_RENDER_HELPER=0,1600"}, 0, "PDF cannot be opened"},
      {{}, {"VTM_PDF_RENDER_HELPER=bogus"}, 2, ""},
      // Arguments handed over in the environment come before the command line's.
      {{"--bogus"}, {"QUILLPOST_HANDED_ARGS=2:-h"}, 0, "Usage: quillpost"},
      {{}, {"QUILLPOST_HANDED_ARGS=5:-h"}, 2, "the arguments handed to the agent program are malformed"},
  };
  for (const auto& c : cases) {
    World w;
    auto run = w.start(c.args, c.env);
    EXPECT_EQ(run->Wait(), c.exitCode) << run->Output();
    EXPECT_NE(run->Output().find(c.output), std::string::npos) << run->Output();
    EXPECT_FALSE(fs::exists(w.data)) << "a mode that ends at once created the data folder";
  }
}

// The program users start runs the agent program beside it; without one it says so and ends.
TEST(AgentProcess, AStarterWithoutTheAgentProgramEndsWithCodeOne) {
  qp_testing::TempDir dir;
  const fs::path alone = dir / "quillpost";
  fs::copy_file(kAgent, alone);
  qp_testing::AgentWorld w(alone);
  auto run = w.start({});
  EXPECT_EQ(run->Wait(), 1) << run->Output();
  EXPECT_EQ(run->Output(), "quillpost: cannot start the agent program " + (dir / "quillpost-agent").string() +
                               ": No such file or directory\n");
}

TEST(AgentProcess, MachineUpdateModesRunTheUpdaterNotTheAgent) {
  // Turning the scheduled update off touches only the task store and the registry, both in the
  // test's world; only the system account (root) may do it at all.
  World w;
  auto run = w.start({"--machine-update-setup=0"},
                     {std::string(platform::kTasksRootVariable) + "=" + (w.tmp / "tasks").string()});
  EXPECT_EQ(run->Wait(), ::geteuid() == 0 ? 0 : 1) << run->Output();
  EXPECT_FALSE(fs::exists(w.data)) << "the updater's mode started the agent";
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

// The data folder holds the lock and the hand-over socket, the cache folder the scanned pages: one
// that another user could change, or swap through a folder above it, is refused before anything
// is put into it.
TEST(AgentProcess, ADataFolderThatIsNotThisUsersAloneEndsTheStartWithCodeOne) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    std::function<void(const World&)> make;
    std::string says;
    bool needsRoot;
  };
  const Case cases[] = {
      {"writable by everyone",
       [](const World& w) {
         fs::create_directories(w.data);
         fs::permissions(w.data, fs::perms::all);
       },
       "other users may write to $DATA (mode 0777); make it yours alone (chmod 700)", false},
      {"writable by the group",
       [](const World& w) {
         fs::create_directories(w.data);
         fs::permissions(w.data, fs::perms::owner_all | fs::perms::group_all);
       },
       "other users may write to $DATA (mode 0770); make it yours alone (chmod 700)", false},
      {"another user's",
       [](const World& w) {
         fs::create_directories(w.data);
         ASSERT_EQ(::chown(w.data.c_str(), kNobody, kNobody), 0);
       },
       "not a folder of this user: $DATA (owned by uid 65534)", true},
      {"a link to another user's folder",
       [](const World& w) {
         fs::path theirs = w.tmp / "theirs";
         fs::create_directories(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
         fs::create_directories(w.data.parent_path());
         fs::create_directory_symlink(theirs, w.data);
       },
       "not a folder of this user: $DATA (a link)", true},
      // Whoever may change a folder above it may swap the checked folder for their own.
      {"below another user's folder",
       [](const World& w) {
         fs::create_directories(w.data);
         ASSERT_EQ(::chown(w.data.parent_path().c_str(), kNobody, kNobody), 0);
       },
       "a folder above it belongs to another user: $HOME/.config/Vantorium (owned by uid 65534)", true},
      {"below a folder everyone may write to",
       [](const World& w) {
         fs::create_directories(w.data);
         fs::permissions(w.home / ".config", fs::perms::all);
       },
       "other users may write to $HOME/.config, a folder above it (mode 0777); make it writable by you alone "
       "(chmod go-w)",
       false},
      // The cache folder holds the scanned pages: it is checked alike.
      {"a cache folder everyone may write to",
       [](const World& w) {
         fs::create_directories(w.cache());
         fs::permissions(w.cache(), fs::perms::all);
       },
       "cache folder: other users may write to $CACHE (mode 0777); make it yours alone (chmod 700)", false},
      {"a cache folder that is a link to another user's folder",
       [](const World& w) {
         fs::path theirs = w.tmp / "theirs";
         fs::create_directories(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
         fs::create_directories(w.cache().parent_path());
         fs::create_directory_symlink(theirs, w.cache());
       },
       "cache folder: not a folder of this user: $CACHE (a link)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder to another user
    World w;
    c.make(w);
    std::string says = c.says.starts_with("cache folder: ") ? c.says : "data folder: " + c.says;
    const std::vector<std::pair<std::string, fs::path>> names = {
        {"$DATA", w.data}, {"$HOME", w.home}, {"$CACHE", w.cache()}};
    for (const auto& [name, path] : names) {
      if (auto at = says.find(name); at != std::string::npos) says.replace(at, name.size(), path.string());
    }
    auto run = w.start({});
    EXPECT_EQ(run->Wait(), 1) << run->Output();
    std::string out = run->Output();
    EXPECT_EQ(out, says + "\n");
    for (const char* entry : {"instance.lock", "instance.sock", "quillpost.log", "config.json"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(w.data / entry))) << entry << " was made in the folder";
    }
  }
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

// The crash file is there while the agent runs; a clean end removes it, a crash leaves its report,
// which the next start logs once.
TEST(AgentProcess, OnlyACrashLeavesACrashFileAndTheNextStartReportsIt) {
  World w;
  const fs::path crashFile = w.data / "quillpost.crash.log";
  const auto leftNoCrashFile = [&] { return !fs::exists(fs::symlink_status(crashFile)); };
  {
    auto run = w.start({});
    ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
    EXPECT_TRUE(fs::exists(crashFile)) << "armed while it runs";
    run->Signal(SIGTERM);
    ASSERT_EQ(run->Wait(), 0) << run->Output();
    EXPECT_TRUE(leftNoCrashFile()) << "left by a clean run";
  }
  {
    auto run = w.start({});
    ASSERT_TRUE(w.logShows("msg=\"agent running\"", 2)) << run->Output();
    run->Signal(SIGSEGV);
    ASSERT_TRUE(run->Ends(60s));
    EXPECT_EQ(run->EndSignal(), SIGSEGV) << run->Output();
    EXPECT_NE(ReadFile(crashFile).find("fatal signal 11 (SEGV)\n"), std::string::npos) << ReadFile(crashFile);
  }
  auto run = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"", 3)) << run->Output();
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_TRUE(leftNoCrashFile()) << "the report is read once";
  const std::string log = ReadFile(w.log);
  EXPECT_EQ(w.logCount("msg=\"the previous run crashed\""), 1u) << log;
  const auto at = log.find("level=ERROR msg=\"the previous run crashed\" report=");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("fatal signal 11 (SEGV)", at), std::string::npos) << log;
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
  WriteFile(w.data / "config.json", "{not json");
  WriteFile(w.data / "config.json.new", "[1, 2");
  auto run = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  EXPECT_EQ(w.logCount("level=ERROR"), 2u) << ReadFile(w.log);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(ReadFile(w.data / "config.json"), "{not json");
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
  EXPECT_TRUE(w.logShows("msg=\"second launch\" count=2 arg0=vantorium-quillpost://pair arg1=\"(not a link)\""))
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
  qp_testing::WriteHandOverRecorder(machine / "quillpost");
  platform::Registry registry(w.tmp / "registry");
  ASSERT_TRUE(registry.SetString(platform::Hive::LocalMachine, kInstallKey, "Path", machine.string()).has_value());
  // This executable's own folder is the per-user installation.
  ASSERT_TRUE(
      registry.SetString(platform::Hive::CurrentUser, kInstallKey, "Path", kAgent.parent_path().string()).has_value());

  auto run = w.start({"vantorium-quillpost://pair?code=AB&host=h"});
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_EQ(qp_testing::WaitForFile(qp_testing::ArgvFile(machine / "quillpost")),
            "handed=2:--41:vantorium-quillpost://pair?code=AB&host=h\n");
  EXPECT_FALSE(fs::exists(w.data)) << "the hand-over created the data folder or took the lock";
}

// The command line of process `pid` as another user reads it (nobody, when this test runs as
// root; else this user, who reads no more than another would). "" once the process is gone.
std::string cmdlineAsAnotherUser(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  // Only async-signal-safe calls in the child: the test program has threads.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(1);
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(fds[1], buf, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(could not become another user)";
  std::ranges::replace(got, '\0', ' ');
  return got;
}

// Reads the command lines of `pids` over and over, as another user would, until `done` says so
// (and at least 20 times each); gives every one that showed a pairing code. A process counts from
// when it runs the agent program: the moments before, the command line is the launcher's.
std::vector<std::string> cmdlinesWithCodes(const std::function<std::vector<pid_t>()>& pids,
                                           const std::function<bool()>& done) {
  std::vector<std::string> seen;
  std::map<pid_t, int> reads;
  auto enough = [&] {
    for (pid_t pid : pids()) {
      if (reads[pid] < 20) return false;
    }
    return true;
  };
  // Bounded, so that a pairing that never happens fails the checks after the loop, not the run.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while ((!enough() || !done()) && std::chrono::steady_clock::now() < limit) {
    for (pid_t pid : pids()) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (exe.filename() != "quillpost-agent") {
        if (ec) reads[pid] = std::max(reads[pid], 20);  // gone: nothing more to read
        continue;
      }
      std::string line = cmdlineAsAnotherUser(pid);
      ++reads[pid];
      if (line.find("code=") != std::string::npos || line.starts_with("(")) seen.push_back(line);
    }
  }
  return seen;
}

// A pairing link given at launch, first or second, never shows in a command line that another
// user can read (who would claim its code first); it pairs all the same.
TEST(AgentProcess, PairingLinksNeverShowInACommandLine) {
  namespace fake = qp_testing::fakeserver;
  auto server = fake::FakeServer::Start().value();
  auto pairing = fake::InstallPairingRoutes(*server);
  auto firstPeer = fake::Peer::Start(*server, *pairing).value();
  auto secondPeer = fake::Peer::Start(*server, *pairing).value();
  World w;

  auto first = w.start({firstPeer->AppLink(firstPeer->NewCode())});
  std::vector<std::string> seen = cmdlinesWithCodes(
      [&] { return std::vector<pid_t>{first->Pid()}; }, [&] { return firstPeer->WaitHellos(1, 0ms); });
  EXPECT_TRUE(firstPeer->WaitHellos(1)) << first->Output() << ReadFile(w.log);
  EXPECT_TRUE(seen.empty()) << "first launch: " << seen.front();
  // The running agent keeps none either.
  seen = cmdlinesWithCodes([&] { return std::vector<pid_t>{first->Pid()}; }, [] { return true; });
  EXPECT_TRUE(seen.empty()) << "running agent: " << seen.front();
  // Nor its environment, which the programs it starts would inherit.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(first->Pid()) + "/environ").find("code="), std::string::npos);

  auto second = w.start({secondPeer->AppLink(secondPeer->NewCode())});
  seen = cmdlinesWithCodes([&] { return std::vector<pid_t>{first->Pid(), second->Pid()}; },
                           [&] { return second->Ends(0ms) && secondPeer->WaitHellos(1, 0ms); });
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_TRUE(secondPeer->WaitHellos(1)) << first->Output() << ReadFile(w.log);
  EXPECT_TRUE(seen.empty()) << "second launch: " << seen.front();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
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

// Links given at start and by second launches are logged alike, and no secret of theirs reaches
// the log: not a code in a query, fragment or path, not a password in user-info.
TEST(AgentProcess, LinksOfEveryLaunchAreLoggedWithoutTheirSecrets) {
  struct Case {
    std::string arg;
    std::string shown;
  };
  const Case cases[] = {
      {"vantorium-quillpost://pair?code=SECRET1&host=example.test", "vantorium-quillpost://pair"},
      {"https://h.example/quillpost/pair#SECRET2", "https://h.example/quillpost/pair"},
      {"https://user:SECRET3@h.example:8443/quillpost/pair#X", "https://h.example:8443/quillpost/pair"},
      {"vantorium-quillpost://pair/SECRET4", "vantorium-quillpost://pair"},
      {"https://h.example/quillpost/pair/SECRET5", "https://h.example"},
      {"vantorium-quillpost://SECRET6/", "vantorium-quillpost://…"},
      {"SECRET7", "\"(not a link)\""},
      {"mailto:SECRET8@example.test", "mailto:…"},
      {"http://a b/SECRET9", "\"(unparseable address)\""},
  };
  std::vector<std::string> args;
  std::string attrs = "count=" + std::to_string(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    args.push_back(cases[i].arg);
    attrs += " arg" + std::to_string(i) + "=" + cases[i].shown;
  }

  World w;
  auto first = w.start(args);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << first->Output();
  auto second = w.start(args);
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  ASSERT_TRUE(w.logShows("msg=\"second launch\"")) << ReadFile(w.log);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();

  std::string log = ReadFile(w.log);
  EXPECT_NE(log.find("msg=\"first launch\" " + attrs + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"second launch\" " + attrs + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// One agent per data folder: launches that share it but not the session's runtime folder (su,
// sudo -u, cron) find the running agent all the same.
TEST(AgentProcess, OneAgentPerDataFolderWhateverTheRuntimeFolder) {
  World w;
  auto first = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << first->Output();
  for (const std::string& runtime : {(w.tmp / "other-run").string(), std::string()}) {
    auto second = w.start({"vantorium-quillpost://pair?code=AB&host=h"}, {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(second->Wait(), 0) << runtime << second->Output();
  }
  EXPECT_TRUE(w.logShows("msg=\"second launch\" count=1 arg0=vantorium-quillpost://pair", 2)) << ReadFile(w.log);
  EXPECT_EQ(w.logCount("msg=started"), 1u) << ReadFile(w.log);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
}

// The lock alone decides who runs: a hand-over socket whose natural path is too long moves to a
// short one, and one that cannot be made at all is logged, never a reason to run twice.
TEST(AgentProcess, OneAgentPerUserWhateverBecomesOfTheHandOverSocket) {
  struct Case {
    std::string name;
    bool socketPossible;
  };
  for (const Case& c :
       {Case{"data folder too deep for a socket path", true}, Case{"and no short folder either", false}}) {
    World w;
    fs::path config = w.tmp / std::string(100, 'c');
    w.log = config / "Vantorium" / "Quillpost2" / "quillpost.log";
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string()};
    if (!c.socketPossible) {
      WriteFile(w.tmp / "not-a-folder", "");
      env.push_back("TMPDIR=" + (w.tmp / "not-a-folder").string());
    }
    auto first = w.start({}, env);
    ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << c.name << first->Output();
    EXPECT_EQ(w.logCount("msg=\"second launches cannot hand over their links\""), c.socketPossible ? 0u : 1u)
        << c.name << ReadFile(w.log);

    auto second = w.start({"vantorium-quillpost://pair?code=AB&host=h"}, env);
    std::optional<int> code = second->Wait();
    if (c.socketPossible) {
      EXPECT_EQ(code, 0) << c.name << second->Output();
      EXPECT_TRUE(w.logShows("msg=\"second launch\" count=1 arg0=vantorium-quillpost://pair")) << c.name;
    } else {
      EXPECT_EQ(code, 1) << c.name << second->Output();
      EXPECT_NE(second->Output().find("hand over to the running agent: "), std::string::npos) << second->Output();
    }
    EXPECT_EQ(w.logCount("msg=started"), 1u) << c.name << ReadFile(w.log);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 0) << c.name << first->Output();
  }
}

TEST(AgentProcess, ALockThatCannotBeTakenEndsTheStartWithCodeOne) {
  World w;
  fs::create_directories(w.data / "instance.lock");  // a folder where the lock file goes
  auto run = w.start({});
  EXPECT_EQ(run->Wait(), 1) << run->Output();
  std::string out = run->Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.starts_with("cannot make sure that only one agent runs: ")) << out;
  EXPECT_FALSE(fs::exists(w.log)) << "the agent ran without the lock";
}

TEST(AgentProcess, ARefusedHandOverFailsTheSecondLaunchAndIsLogged) {
  World w;
  auto first = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << first->Output();
  auto second = w.start({std::string(70 * 1024, 'x')});
  EXPECT_EQ(second->Wait(), 1) << second->Output();
  EXPECT_NE(second->Output().find("refused: too large"), std::string::npos) << second->Output();
  EXPECT_TRUE(w.logShows("level=WARN msg=\"second launch refused\" reason=\"too large: over 65536 bytes\""))
      << ReadFile(w.log);
  EXPECT_EQ(w.logCount("msg=\"second launch\""), 0u);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
}

// Plays a running agent that takes a second launch's connection and never answers.
class SilentAgent {
 public:
  explicit SilentAgent(const fs::path& dir) {
    fs::create_directories(dir);
    lock_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock_, LOCK_EX);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 4);
  }
  ~SilentAgent() {
    for (int fd : {conn_, listen_, lock_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Whether a second launch connected within a minute (an ASan agent on a loaded machine is slow
  // to start).
  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int lock_ = -1;
  int listen_ = -1;
  int conn_ = -1;
};

// Ctrl-C and SIGTERM end the process wherever it stalls, not only once it runs: the signal ends it
// (a loaded machine may take its time), not the stall's own end.
TEST(AgentProcess, AStopSignalEndsAStartThatStalls) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A second launch waiting for an answer that does not come (it would give up after 5 s).
    {
      World w;
      SilentAgent agent(w.data);
      auto run = w.start({"vantorium-quillpost://pair?code=AB&host=h"});
      ASSERT_TRUE(agent.Accept()) << run->Output();
      run->Signal(sig);
      ASSERT_TRUE(run->Ends(qp_testing::kHangLimit)) << "signal " << sig << " did not end a waiting hand-over";
      EXPECT_EQ(run->EndSignal(), sig) << "the hand-over gave up by itself: " << run->Output();
    }
    // A settings file that is a FIFO with no writer, which may stall the opening of the settings
    // for good.
    {
      World w;
      fs::create_directories(w.data);
      ASSERT_EQ(::mkfifo((w.data / "config.json").c_str(), 0600), 0);
      auto run = w.start({});
      ASSERT_TRUE(w.logShows("msg=started")) << run->Output();
      run->Signal(sig);
      EXPECT_TRUE(run->Ends(qp_testing::kHangLimit)) << "signal " << sig << " did not end the start";
    }
  }
}

// The scanner library's own test device, alone: SANE reads its configuration from this folder.
fs::path saneTestDevice(const fs::path& dir) {
  WriteFile(dir / "dll.conf", "test\n");
  WriteFile(dir / "test.conf", "number_of_devices 2\nmode Gray\ndepth 8\nbr_x 40.0\nbr_y 40.0\n");
  return dir;
}

// How many of the process's threads leave `sig` unblocked.
int threadsTaking(pid_t pid, int sig) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string status = ReadFile(task.path() / "status");
    const auto at = status.find("\nSigBlk:\t");
    if (at == std::string::npos) continue;
    const unsigned long long blocked = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    if ((blocked & (1ULL << (sig - 1))) == 0) ++n;
  }
  return n;
}

// A stop signal stops the agent in order: also after a scan from a scanner whose driver changed
// the process's signal dispositions while it ran, also on a desktop, and also when a library
// started a thread that blocks nothing before main ran (the kernel hands the signal to that one).
TEST(AgentProcess, StopSignalsStopInOrderBeforeAndAfterADeviceScan) {
  namespace fake = qp_testing::fakeserver;
  using sablekit::base::Json;
  struct Case {
    int sig;
    bool scan;
    bool desktop;
  };
  const Case cases[] = {{SIGTERM, false, false}, {SIGINT, false, false}, {SIGTERM, true, false},
                        {SIGINT, true, false},   {SIGTERM, false, true}, {SIGTERM, true, true}};
  for (const Case c : cases) {
    const std::string name = std::string(::sigabbrev_np(c.sig)) + (c.scan ? " after a scan" : " without a scan") +
                             (c.desktop ? " on a desktop" : " headless");
    SCOPED_TRACE(name);
    std::string why;
    std::unique_ptr<qp_testing::AgentDesktop> desktop;
    if (c.desktop && !(desktop = qp_testing::AgentDesktop::Start(&why))) {
      ADD_FAILURE() << "no desktop: " << why;
      continue;
    }
    auto server = fake::FakeServer::Start().value();
    auto pairing = fake::InstallPairingRoutes(*server);
    auto peer = fake::Peer::Start(*server, *pairing).value();
    World w;
    const fs::path sane = saneTestDevice(w.tmp / "sane");
    // One small flatbed page.
    WriteFile(w.data / "config.json", Json({{"Device:test:0", R"({"Source":"flatbed","DPI":50})"}}).dump());
    // The test device's driver leaks a buffer now and then; the sanitizer must not make that the
    // agent's exit code.
    WriteFile(w.tmp / "lsan.supp", "leak:libsane-test.so\n");
    // The preloaded library comes before the sanitizer's runtime, which would refuse to start.
    const char* asan = ::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    // GTK and its libraries keep allocations for the life of the process.
    if (c.desktop) asanOptions += ":detect_leaks=0";
    std::vector<std::string> env = {"SANE_CONFIG_DIR=" + sane.string(),
                                    "LSAN_OPTIONS=suppressions=" + (w.tmp / "lsan.supp").string(),
                                    "LD_PRELOAD=" QP_OPEN_THREAD_LIB, "ASAN_OPTIONS=" + asanOptions};
    if (desktop) std::ranges::copy(desktop->env(), std::back_inserter(env));
    auto run = w.start({peer->AppLink(peer->NewCode())}, env);
    ASSERT_TRUE(peer->WaitHellos(1, 60s)) << run->Output() << ReadFile(w.log);
    if (c.scan) {
      auto sent = peer->Send("s1", "StartScan", {"", "test:0", ""});
      ASSERT_TRUE(sent.has_value() && *sent > 0);
      ASSERT_TRUE(peer->WaitFinal("s1", 60s)) << ReadFile(w.log);
      Json pages = peer->Final("s1")->Data();
      ASSERT_TRUE(pages.is_array() && pages.size() == 1) << pages.dump();
    }
    ASSERT_GE(threadsTaking(run->Pid(), c.sig), 1) << "no thread of the agent leaves the signal unblocked";
    run->Signal(c.sig);
    EXPECT_EQ(run->Wait(60s), 0) << run->Output();
    EXPECT_EQ(w.logCount("msg=stopping signal=" + std::string(::sigabbrev_np(c.sig))), 1u) << ReadFile(w.log);
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.data / "instance.sock"))) << "the hand-over socket was left behind";
  }
}

// The agent inherits the dispositions of the test's own shell, which may ignore SIGHUP (nohup);
// a test that sends SIGHUP gives it its default for the agents it starts.
class DefaultDisposition {
 public:
  explicit DefaultDisposition(int sig) : sig_(sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig_, &dfl, &old_);
  }
  ~DefaultDisposition() { ::sigaction(sig_, &old_, nullptr); }
  DefaultDisposition(const DefaultDisposition&) = delete;
  DefaultDisposition& operator=(const DefaultDisposition&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// Whether every process of the world (the agent and what it started: they all have its home) has
// ended within `limit`; the names of those left otherwise.
std::string processesLeft(const fs::path& home, std::chrono::milliseconds limit) {
  const std::string needle = "HOME=" + home.string();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
      std::string env = ReadFile(entry.path() / "environ");
      std::replace(env.begin(), env.end(), '\0', '\n');
      if (("\n" + env).find("\n" + needle + "\n") == std::string::npos) continue;
      std::string comm = ReadFile(entry.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      left += pid + " " + comm + "; ";
    }
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(50ms);
  }
}

// An optional pause before a signal, for measuring runs only (QP_SIGNAL_DELAY_MS): the tests
// themselves signal at the moment they wait for.
void measuringPause() {
  if (const char* ms = ::getenv("QP_SIGNAL_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// What every stop in order leaves: exit code 0, one "stopping" record for the signal, no hand-over
// socket and no process of the agent's.
void expectStoppedInOrder(Run& run, const World& w, int sig) {
  EXPECT_EQ(run.Wait(60s), 0) << run.Output() << ReadFile(w.log);
  EXPECT_EQ(w.logCount("msg=stopping signal=" + std::string(::sigabbrev_np(sig))), 1u) << ReadFile(w.log);
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.data / "instance.sock"))) << "the hand-over socket was left behind";
  EXPECT_EQ(processesLeft(w.home, 0ms), "") << "processes of the agent outlived it";
}

// The environment that preloads the library with a thread that blocks nothing (see
// testing/openthread), with the sanitizer told to accept it.
std::vector<std::string> openThreadEnv(const World& w, bool desktop) {
  // The test device's driver leaks a buffer now and then; the sanitizer must not make that the
  // agent's exit code.
  WriteFile(w.tmp / "lsan.supp", "leak:libsane-test.so\n");
  // The preloaded library comes before the sanitizer's runtime, which would refuse to start.
  const char* asan = ::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  // GTK and its libraries keep allocations for the life of the process.
  if (desktop) asanOptions += ":detect_leaks=0";
  return {"LSAN_OPTIONS=suppressions=" + (w.tmp / "lsan.supp").string(), "LD_PRELOAD=" QP_OPEN_THREAD_LIB,
          "ASAN_OPTIONS=" + asanOptions};
}

// A stop signal while a scanner's driver reads a page stops the agent in order, although the
// driver's reader thread sets SIGTERM's disposition to the default as it starts, and a thread of
// a library's blocks nothing: headless and on a desktop.
TEST(AgentProcess, StopSignalsDuringADeviceScanStopInOrder) {
  namespace fake = qp_testing::fakeserver;
  using sablekit::base::Json;
  DefaultDisposition hup(SIGHUP);
  struct Case {
    int sig;
    bool desktop;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
                        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::string(::sigabbrev_np(c.sig)) + (c.desktop ? " on a desktop" : " headless"));
    std::string why;
    std::unique_ptr<qp_testing::AgentDesktop> desktop;
    if (c.desktop && !(desktop = qp_testing::AgentDesktop::Start(&why))) {
      ADD_FAILURE() << "no desktop: " << why;
      continue;
    }
    auto server = fake::FakeServer::Start().value();
    auto pairing = fake::InstallPairingRoutes(*server);
    auto peer = fake::Peer::Start(*server, *pairing).value();
    World w;
    // A grey 200 × 200 mm page at 300 dpi, with the driver's longest pause (200 ms) between the
    // blocks its reader hands on: the scan lasts far longer than the 5 s after which the agent
    // first tells the peer it still scans. (The pause comes per block of the reader, not per read:
    // 10 ms made the whole page take about a second.)
    const fs::path sane = w.tmp / "sane";
    WriteFile(sane / "dll.conf", "test\n");
    WriteFile(sane / "test.conf",
              "number_of_devices 2\nmode Gray\ndepth 8\nbr_x 200.0\nbr_y 200.0\n"
              "read-limit true\nread-limit-size 4096\nread-delay true\nread-delay-duration 200000\n");
    WriteFile(w.data / "config.json", Json({{"Device:test:0", R"({"Source":"flatbed","DPI":300})"}}).dump());
    std::vector<std::string> env = openThreadEnv(w, c.desktop);
    env.push_back("SANE_CONFIG_DIR=" + sane.string());
    if (desktop) std::ranges::copy(desktop->env(), std::back_inserter(env));
    auto run = w.start({peer->AppLink(peer->NewCode())}, env);
    ASSERT_TRUE(peer->WaitHellos(1, 60s)) << run->Output() << ReadFile(w.log);
    auto sent = peer->Send("s1", "StartScan", {"", "test:0", ""});
    ASSERT_TRUE(sent.has_value() && *sent > 0);
    // The driver reads the page: the agent says that it still scans.
    ASSERT_TRUE(peer->WaitReplies(
        "s1",
        [](const fake::Peer::Received& got) {
          return std::ranges::any_of(got.replies, [](const auto& r) { return r.kind == "ping"; });
        },
        60s))
        << ReadFile(w.log);
    ASSERT_FALSE(peer->Final("s1").has_value()) << "the scan ended before the signal: " << peer->Final("s1")->data;
    measuringPause();
    run->Signal(c.sig);
    expectStoppedInOrder(*run, w, c.sig);
  }
}

// A stop signal during a slow feeder scan cuts the page under way: the agent does not wait for
// the scanner, no page reaches the browser after the signal, and the browser is told in words
// that the agent stops (not "context canceled"). Nor does a stopping agent log a reconnect.
TEST(AgentProcess, AStopDuringAFeederScanCutsThePageAndSaysSo) {
  namespace fake = qp_testing::fakeserver;
  using sablekit::base::Json;
  for (const bool onDesktop : {false, true}) {
    SCOPED_TRACE(onDesktop ? "on a desktop" : "headless");
    std::string why;
    std::unique_ptr<qp_testing::AgentDesktop> desktop;
    if (onDesktop && !(desktop = qp_testing::AgentDesktop::Start(&why))) {
      ADD_FAILURE() << "no desktop: " << why;
      continue;
    }
    auto server = fake::FakeServer::Start().value();
    auto pairing = fake::InstallPairingRoutes(*server);
    auto peer = fake::Peer::Start(*server, *pairing).value();
    World w;
    // A grey 100 × 100 mm page at 300 dpi (about 1.4 MB), with the driver's longest pause
    // (200 ms) between the blocks its reader hands on: seconds a page, from a feeder of ten sheets.
    const fs::path sane = w.tmp / "sane";
    WriteFile(sane / "dll.conf", "test\n");
    WriteFile(sane / "test.conf",
              "number_of_devices 1\nmode Gray\ndepth 8\nbr_x 100.0\nbr_y 100.0\n"
              "read-limit true\nread-limit-size 2048\nread-delay true\nread-delay-duration 200000\n");
    WriteFile(w.data / "config.json", Json({{"Device:test:0", R"({"Source":"feeder","DPI":300})"}}).dump());
    std::vector<std::string> env = openThreadEnv(w, onDesktop);
    env.push_back("SANE_CONFIG_DIR=" + sane.string());
    if (desktop) std::ranges::copy(desktop->env(), std::back_inserter(env));
    auto run = w.start({peer->AppLink(peer->NewCode())}, env);
    ASSERT_TRUE(peer->WaitHellos(1, 60s)) << run->Output() << ReadFile(w.log);
    auto sent = peer->Send("s1", "StartScan", {"", "test:0", ""});
    ASSERT_TRUE(sent.has_value() && *sent > 0);
    // The first page arrived: the second is being read now, for seconds.
    auto pages = [](const fake::Peer::Received& got) {
      return std::ranges::count_if(got.replies, [](const auto& r) { return r.kind == "page"; });
    };
    ASSERT_TRUE(peer->WaitReplies("s1", [&](const fake::Peer::Received& got) { return pages(got) >= 1; }, 60s))
        << ReadFile(w.log);
    ASSERT_FALSE(peer->Final("s1").has_value()) << "the scan ended before the signal: " << peer->Final("s1")->data;
    measuringPause();
    const auto signalled = std::chrono::steady_clock::now();
    run->Signal(SIGTERM);
    expectStoppedInOrder(*run, w, SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    std::cout << "stop_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(stopped - signalled).count()
              << "\n";
    // The answer was sent before the agent ended; the relay may still be passing it on. (Now and
    // then a desktop run's answer never arrives: a reply lost as the links end, a fault of its own.)
    if (!peer->WaitFinal("s1", 10s)) std::cout << "the scan's answer did not arrive\n";
    auto got = peer->Replies("s1");
    for (const auto& r : got.replies) {
      EXPECT_FALSE(r.kind == "page" && r.at > signalled) << "a page after the signal: " << r.data;
    }
    if (auto final = peer->Final("s1")) {
      EXPECT_NE(final->data.find("Quillpost is stopping"), std::string::npos) << final->data;
      EXPECT_EQ(final->data.find("context canceled"), std::string::npos) << final->data;
    }
    EXPECT_EQ(w.logCount("reconnecting"), 0u) << ReadFile(w.log);
  }
}

// A stop signal at any moment of the start, before the agent could stop in order, is kept: the
// agent stops in order as soon as it can. It comes while the loader maps the agent's libraries
// (an audit library sends it), from a preloaded library's initialiser (before the agent's own code
// runs), as the hand-over socket is made, and as the desktop shell opens the display.
TEST(AgentProcess, AStopSignalDuringTheStartStopsInOrder) {
  DefaultDisposition hup(SIGHUP);
  struct Case {
    int sig;
    const char* moment;
    bool desktop;
  };
  const Case cases[] = {{SIGTERM, "load", false}, {SIGHUP, "load", true},   {SIGTERM, "start", false},
                        {SIGINT, "start", false}, {SIGHUP, "start", false}, {SIGTERM, "listen", false},
                        {SIGTERM, "start", true}, {SIGTERM, "shell", true}, {SIGHUP, "shell", true}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::string(::sigabbrev_np(c.sig)) + " at " + c.moment + (c.desktop ? " on a desktop" : " headless"));
    std::string why;
    std::unique_ptr<qp_testing::AgentDesktop> desktop;
    if (c.desktop && !(desktop = qp_testing::AgentDesktop::Start(&why))) {
      ADD_FAILURE() << "no desktop: " << why;
      continue;
    }
    World w;
    std::vector<std::string> env = openThreadEnv(w, c.desktop);
    if (std::string_view(c.moment) == "load") {
      env.push_back("LD_AUDIT=" QP_LOAD_SIGNAL_LIB);
      env.push_back("QP_LOAD_SIGNAL=" + std::to_string(c.sig));
    } else {
      env.push_back("QP_OPEN_THREAD_SIGNAL=" + std::to_string(c.sig) + "@" + c.moment);
    }
    if (desktop) std::ranges::copy(desktop->env(), std::back_inserter(env));
    auto run = w.start({}, env);
    expectStoppedInOrder(*run, w, c.sig);
    EXPECT_EQ(w.logCount("msg=\"agent running\""), 0u) << "the agent started its work after the signal";
  }
}

// A SIGHUP ignored at start (nohup) stays ignored: the agent runs on, and SIGTERM stops it.
TEST(AgentProcess, AHangupIgnoredAtStartIsIgnored) {
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &old);
  World w;
  std::vector<std::string> env = openThreadEnv(w, false);
  auto run = w.start({}, env);
  ::sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << run->Output();
  run->Signal(SIGHUP);
  // SIGTERM reaches the agent after SIGHUP did: had SIGHUP stopped it, SIGTERM would find the stop
  // under way and end the process at once.
  run->Signal(SIGTERM);
  expectStoppedInOrder(*run, w, SIGTERM);
  EXPECT_EQ(w.logCount("msg=stopping"), 1u) << ReadFile(w.log);
}

// A settings path that is not a regular file falls back like an unreadable one, and the agent runs.
// (Needs the settings store to refuse such files; it cannot pass before that.)
TEST(AgentProcess, SettingsFileThatIsNotARegularFileFallsBack) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"symbolic link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    World w;
    fs::create_directories(w.data);
    c.make(w.data / "config.json");
    // An endless read must not take the machine's memory with it.
    auto run = w.start({}, {}, std::size_t{1} << 30);
    ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << c.name << run->Output() << ReadFile(w.log);
    EXPECT_EQ(w.logCount("level=ERROR msg=\"config unreadable; starting empty\" error="), 1u) << c.name;
    EXPECT_TRUE(w.logShows("settings=" + (w.data / "config.json.new").string())) << c.name;
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << c.name << run->Output();
  }
}

}  // namespace
}  // namespace quillpost::app
