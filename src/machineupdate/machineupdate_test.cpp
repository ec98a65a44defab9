/*
 * Tests of the machine-wide updater, run against a private machine built in a temporary folder.
 * The fixture sets up several fakes: a registry file, a passwd file with three accounts, an
 * installer script that records its arguments and exits with a chosen status, a systemctl script
 * that records its calls, a process table made of folders, and a recorder for StartInSession. It
 * also starts a fake server with an update feed and a log endpoint, and uses a fake clock. Each
 * test adjusts this state, calls Main through run(), then checks files, the update log and the
 * reports the server received. Tests of the free helpers use their own temporary folders.
 */
#include "src/machineupdate/machineupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "src/machineupdate/machineupdate_internal.h"
#include "src/platform/installer.h"
#include "src/platform/programs.h"
#include "src/platform/signature.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/feeds/feeds.h"
#include "testing/fakeserver/logs/log_routes.h"
#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::machineupdate {
namespace {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace fake = qp_testing::fakeserver;

// Sets a file's modification time.
void touch(const fs::path& path, base::WallTime when) {
  // Splits the nanoseconds since the epoch into whole seconds and a remainder, and gives access
  // and modification time the same value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself rather than its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A machine with a machine-wide installation, its users' profiles, its processes, a task store,
// an installer program and the fake server's update feed and log endpoint.
class MachineUpdateTest : public ::testing::Test {
 protected:
  // Must run before every test. The fields it fills are the ones each test then changes before
  // calling run().
  void SetUp() override {
    install_ = tmp_ / "Programs" / "Quillpost";
    // The work folder sits beside the installation folder; the tests read update.log, install-id
    // and the package there.
    work_ = tmp_ / "Programs" / "Quillpost2Updates";
    // The program Self points to is a recorder. A copy that the run starts therefore writes its
    // arguments to a file the tests can wait for.
    qp_testing::WriteRecorder(install_ / std::string(platform::kAgentProgram));
    // The trailing slash on Path shows that the installation check must tolerate it, since Self
    // lies directly inside install_.
    ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "Path", install_.string() + "/"));
    // Automatic updates start on, so a scheduled run goes ahead unless a test turns them off.
    ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", "1"));

    // Every account is this process's user, so the profile files need no change of owner; one
    // account's files belong to someone else and must be ignored.
    uid_t me = ::getuid();
    // ann and bob share this process's uid, while eve gets uid+1. A file this process writes in
    // eve's profile is therefore not owned by eve.
    qp_testing::WriteFile(tmp_ / "passwd", "ann:x:" + std::to_string(me) + ":0::/home/ann:/bin/sh\n" +
                                               "bob:x:" + std::to_string(me) + ":0::/home/bob:/bin/sh\n" +
                                               "eve:x:" + std::to_string(me + 1) + ":0::/home/eve:/bin/sh\n");
    // Home folders from the passwd file are found under tmp_/root, which is why dataDir builds
    // paths from tmp_/root/home/<user>.
    platform_.Profiles = {tmp_ / "passwd", tmp_ / "root"};

    fs::path msiexec = tmp_ / "System32" / "msiexec";
    // The script writes each argument on its own line to "<script>.argv" and exits with the number
    // stored in "<script>.code".
    qp_testing::WriteFile(msiexec, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\nexit $(cat \"$0.code\")\n");
    fs::permissions(msiexec, fs::perms(0755));
    // By default the installer succeeds; tests change this through msiexecCode.
    msiexecCode(0);

    root_ = fake::MakeRootCertificate("Orvantel").value();
    // The signer is issued by the fake root under the maker's name, so packages signed with it
    // pass the signature check.
    signer_ = fake::IssueSigner(root_, "Orvantel").value();
    server_ = fake::FakeServer::Start().value();
    feed_ = fake::InstallFeedRoutes(*server_, "/quillpost");
    logs_ = fake::InstallLogRoutes(*server_);
    client_ = std::make_unique<sablekit::session::HTTPClient>(std::chrono::seconds(30));

    config_.Version = "1.0.0";
    config_.UpdateBase = server_->Origin() + "/quillpost";
    config_.APIBase = server_->Origin() + "/";
    // The fake root's PEM is the only trusted root, so a signature counts only if it chains to
    // root_.
    config_.TrustedRoots = root_.cert_pem;

    platform_.Registry = registry();
    // Reads system_ at each call, so a test can clear it before calling run().
    platform_.IsSystem = [this] { return system_; };
    platform_.Self = install_ / std::string(platform::kAgentProgram);
    platform_.SystemDir = tmp_ / "System32";
    platform_.Tasks = platform::TaskScheduler(tmp_ / "tasks");
    platform_.Systemd = platform::Systemd(tmp_ / "systemd");
    fs::path systemctl = platform_.Systemd.ControlProgram();
    // The fake systemctl appends its arguments as one line to "<program>.calls"; systemctlCalls
    // reads that file.
    qp_testing::WriteFile(systemctl, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n");
    fs::permissions(systemctl, fs::perms(0755));
    // Each process is a folder tmp_/proc/<pid> holding an "exe" link and a "sessionid" file, as
    // process() writes them.
    platform_.Processes = platform::ProcessTable(tmp_ / "proc");
    fs::create_directories(tmp_ / "proc");
    // Records "session program workDir" under mu_. When startError_ is set it fails with that
    // error, so the apply step's handling of a failed restart can be tested.
    platform_.StartInSession = [this](platform::SessionId s, const fs::path& program, const fs::path& dir) {
      std::lock_guard lock(mu_);
      started_.push_back(std::to_string(s) + " " + program.string() + " " + dir.string());
      return startError_ ? base::Result<void>(base::Fail(*startError_)) : base::Result<void>();
    };
    platform_.HTTP = client_.get();
    // With a fake clock, the run's waits end only when a test advances the time.
    platform_.Clock = &clock_;
  }

  // Each call opens a new handle over the same file, so values written here are the ones run()
  // sees through platform_.Registry.
  platform::Registry registry() const { return platform::Registry(tmp_ / "registry"); }
  fs::path dataDir(const std::string& user) const { return UserDataDir(tmp_ / "root" / "home" / user); }
  // The installer's result, as the installer program exits with it.
  void msiexecCode(unsigned result) {
    // Stores the process exit status that stands for the given installer result; the fake
    // installer exits with it.
    qp_testing::WriteFile(tmp_ / "System32" / "msiexec.code", std::to_string(platform::InstallerExitStatus(result)));
  }

  void publish(const std::string& version, const std::string& signedBy = "Orvantel") {
    // The version file gets the version plus a newline. The package content is "package
    // <version>", signed.
    feed_->Publish("/quillpost/quillpost2.txt", version + "\n");
    // A different signer name gets a fresh signer under the same root. The chain is then valid and
    // only the subject differs.
    auto signer = signedBy == "Orvantel" ? signer_ : fake::IssueSigner(root_, signedBy).value();
    feed_->Publish("/quillpost/Quillpost2.msi",
                   platform::SignContent("package " + version, signer.cert_pem, signer.key_pem).value());
  }

  // A process of the fake table.
  void process(int pid, const std::string& image, const std::string& session) {
    fs::path dir = tmp_ / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    // The exe link names the image path the process table reports for this pid.
    fs::create_symlink(image, dir / "exe");
    qp_testing::WriteFile(dir / "sessionid", session);
  }

  std::optional<int> run(std::vector<std::string> args) { return Main(args, config_, platform_); }

  // The reports received, as "level: message" with the message's event only.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& l : logs_->Lines()) {
      auto at = l.msg.find(" - machine update: ");
      // 19 is the length of " - machine update: ". For example, an info message ending in "-
      // machine update: x" becomes "info: x"; a message without that marker is kept whole.
      out.push_back(l.level + ": " + (at == std::string::npos ? l.msg : l.msg.substr(at + 19)));
    }
    return out;
  }
  // The control program's calls, one line each.
  std::string systemctlCalls() const {
    fs::path calls = platform_.Systemd.ControlProgram().string() + ".calls";
    // Returns "" when systemctl was never called, as in runs where systemd does not count as
    // running.
    return fs::exists(calls) ? qp_testing::ReadFile(calls) : "";
  }
  std::string updateLog() const { return qp_testing::ReadFile(work_ / "update.log"); }
  bool logged(const std::string& text) const { return updateLog().find(text) != std::string::npos; }

  qp_testing::TempDir tmp_;
  fs::path install_, work_;
  fake::CertificateAndKey root_, signer_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::FeedRoutes> feed_;
  std::shared_ptr<fake::LogRoutes> logs_;
  std::unique_ptr<sablekit::session::HTTPClient> client_;
  base::FakeClock clock_;
  Config config_;
  Platform platform_;
  // Runs act as the system account unless a test clears this.
  bool system_ = true;
  std::mutex mu_;
  // Written by StartInSession, which the apply step may call from a thread other than the test's.
  std::vector<std::string> started_;       // guarded by mu_
  std::optional<base::Error> startError_;  // guarded by mu_
};

// TaskXML is compared as one exact string, and ToUTF16LE is checked on valid and invalid input.
TEST(TaskXML, IsTheDefinitionByteForByteInUTF16) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Orvantel</Author>\n"
      "    <Description>Keeps the all-users Quillpost up to date.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <CalendarTrigger>\n"
      "      <StartBoundary>2026-01-01T02:00:00</StartBoundary>\n"
      "      <RandomDelay>PT2H</RandomDelay>\n"
      "      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n"
      "    </CalendarTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"System\">\n"
      "      <UserId>S-1-5-18</UserId>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>\n"
      "    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>\n"
      "  </Settings>\n"
      "  <Actions Context=\"System\">\n"
      "    <Exec>\n"
      "      <Command>/opt/R&amp;D &lt;&quot;Q&apos;&gt;/quillpost</Command>\n"
      "      <Arguments>--machine-update</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  // Each XML special character in the program path appears as its entity inside Command.
  EXPECT_EQ(TaskXML("/opt/R&D <\"Q'>/quillpost"), want);

  struct Case {
    std::string utf8;
    std::string utf16;
  };
  // An empty input still yields the byte-order mark. Going by the expected sizes, every byte of an
  // invalid sequence becomes its own replacement unit.
  const Case cases[] = {
      {"", std::string("\xff\xfe", 2)},
      {"<a>\n", std::string("\xff\xfe<\0a\0>\0\n\0", 10)},
      {"\xc3\xa9", std::string("\xff\xfe\xe9\0", 4)},                        // é
      {"\xe2\x82\xac", std::string("\xff\xfe\xac\x20", 4)},                  // €
      {"\xf0\x9f\x93\x84", std::string("\xff\xfe\x3d\xd8\xc4\xdc", 6)},      // a page, as a surrogate pair
      {"\xff", std::string("\xff\xfe\xfd\xff", 4)},                          // not UTF-8
      {"\xc0\xaf", std::string("\xff\xfe\xfd\xff\xfd\xff", 6)},              // overlong
      {"\xed\xa0\x80", std::string("\xff\xfe\xfd\xff\xfd\xff\xfd\xff", 8)},  // a lone surrogate
      {"\xe2\x82", std::string("\xff\xfe\xfd\xff\xfd\xff", 6)},              // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(ToUTF16LE(c.utf8), c.utf16) << c.utf8;
}

// Main returns nullopt for anything that is not exactly a mode, so normal start-up goes on. The
// scheduled run is recognised even with an extra argument, while the apply step needs exactly
// three arguments.
TEST_F(MachineUpdateTest, OnlyItsOwnModesAreHandledAndOnlyForTheSystemAccount) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--fake-scanner", "x"}, std::nullopt},
      {{"--machine-update-apply", "pkg"}, std::nullopt},  // the session list is missing
      {{"--machine-update-apply", "pkg", "1", "2"}, std::nullopt},
      {{"--machine-updates"}, std::nullopt},
      {{"--machine-update", "extra"}, kExitFailed},
      {{"--machine-update-setup=1"}, kExitFailed},
      {{"--machine-update-apply", (work_ / kPackage).string(), "3"}, kExitFailed},
  };
  // Every recognised mode below must now refuse, because the process is not the system account.
  system_ = false;
  // A version is published, so the empty request list below shows that nothing was fetched; it is
  // not because the feed was empty.
  publish("v2.0.0");
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  // Refused modes did nothing at all.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_FALSE(fs::exists(tmp_ / "System32" / "msiexec.argv"));
}

TEST_F(MachineUpdateTest, SetupRegistersTheTaskAndRemovesEverythingWhenTurnedOff) {
  // Starts from "0" so the switch to "1" done by setup can be seen.
  ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", "0"));
  qp_testing::WriteFile(dataDir("ann") / "org", "4711\n");
  EXPECT_EQ(run({"--machine-update-setup=1"}), kExitOK);

  auto stored = platform_.Tasks.Definition(kTaskName);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  // The stored definition is the UTF-16 form of TaskXML for the running program.
  EXPECT_EQ(*stored, ToUTF16LE(TaskXML(install_ / std::string(platform::kAgentProgram))));
  // No temporary definition file is left in the work folder after registering.
  EXPECT_FALSE(fs::exists(work_ / "task.xml"));
  EXPECT_TRUE(AutoUpdateOn(registry()));
  EXPECT_TRUE(logged("automatic updates turned on"));
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Waits for the report to reach the fake server before reading it.
  ASSERT_TRUE(logs_->WaitForLines(1));
  auto line = logs_->Lines()[0];
  EXPECT_EQ(line.level, "info");
  EXPECT_EQ(line.userAgent, "Quillpost/1.0.0");
  std::string id = qp_testing::ReadFile(work_ / "install-id").substr(0, 8);
  // The organisation comes first inside the brackets, then the id from install-id, then the test
  // build's os/arch.
  EXPECT_EQ(line.msg,
            "Quillpost.app v1.0.0[4711 " + id + " linux/amd64] - machine update: automatic updates turned on");

  // Turning off removes the task, the AutoUpdate value and the whole work folder, but keeps the
  // installation's Path.
  EXPECT_EQ(run({"--machine-update-setup=0"}), kExitOK);
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"info: automatic updates turned on", "info: automatic updates turned off"}));
  EXPECT_FALSE(platform_.Tasks.Definition(kTaskName).has_value());
  EXPECT_EQ(registry().GetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate"), std::nullopt);
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_EQ(registry().GetString(platform::Hive::LocalMachine, kInstallKey, "Path"), install_.string() + "/");

  // Any value but "1" turns it off, and turning off twice is no failure.
  EXPECT_EQ(run({"--machine-update-setup=true"}), kExitOK);
  // A second turn-off finds nothing to remove and still exits with kExitOK.
  EXPECT_FALSE(platform_.Tasks.Definition(kTaskName).has_value());
}

TEST_F(MachineUpdateTest, SetupInstallsASystemdTimerThatRunsTheSameCommandAndRemovesIt) {
  const fs::path units = platform_.Systemd.UnitDir();
  const std::string program = (install_ / std::string(platform::kAgentProgram)).string();
  struct Case {
    const char* name;
    bool systemdRuns;
    std::string callsOn, callsOff;
  };
  const Case cases[] = {
      {"systemd runs", true, "daemon-reload\nstart quillpost-update.timer\n",
       "stop quillpost-update.timer\ndaemon-reload\n"},
      {"no systemd (a container)", false, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "systemd" / "run");
    // The presence of the running mark is what makes setup treat systemd as running and call
    // systemctl.
    if (c.systemdRuns) fs::create_directories(platform_.Systemd.RunningMark());
    // Clears recorded calls so each case compares only its own.
    fs::remove(platform_.Systemd.ControlProgram().string() + ".calls");
    ASSERT_EQ(run({"--machine-update-setup=1"}), kExitOK) << c.name;
    // Both path and flag are quoted in ExecStart.
    EXPECT_EQ(qp_testing::ReadFile(units / kServiceUnit),
              "[Unit]\n"
              "Description=Keeps the all-users Quillpost up to date.\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=\"" +
                  program +
                  "\" \"--machine-update\"\n"
                  "TimeoutStartSec=2h\n"
                  "KillMode=process\n")
        << c.name;
    EXPECT_EQ(qp_testing::ReadFile(units / kTimerUnit),
              "[Unit]\n"
              "Description=Daily update check of the all-users Quillpost\n"
              "\n"
              "[Timer]\n"
              "OnCalendar=*-*-* 02:00:00\n"
              "RandomizedDelaySec=2h\n"
              "Persistent=true\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n")
        << c.name;
    EXPECT_EQ(fs::status(units / kServiceUnit).permissions(), fs::perms(0644)) << c.name;
    // The timer is enabled by a relative link in timers.target.wants, as the enable command would
    // make it.
    EXPECT_EQ(fs::read_symlink(units / "timers.target.wants" / kTimerUnit), fs::path("..") / kTimerUnit) << c.name;
    EXPECT_EQ(logged("systemd is not running; the update timer takes effect when it runs"), !c.systemdRuns)
        << c.name;

    ASSERT_EQ(run({"--machine-update-setup=0"}), kExitOK) << c.name;
    EXPECT_FALSE(fs::exists(units / kServiceUnit)) << c.name;
    EXPECT_FALSE(fs::exists(units / kTimerUnit)) << c.name;
    EXPECT_FALSE(fs::is_symlink(units / "timers.target.wants" / kTimerUnit)) << c.name;
    // When systemd runs, turning on reloads and then starts the timer, and turning off stops the
    // timer and then reloads. Without systemd, no calls are made.
    EXPECT_EQ(systemctlCalls(), c.callsOn + c.callsOff) << c.name;
  }
}

// Skipped when the system's unit checker is not installed.
TEST_F(MachineUpdateTest, TheSystemdUnitsPassTheSystemsOwnCheck) {
  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) GTEST_SKIP() << "no systemd-analyze on this machine";
  // A program path that needs escaping still names the same file.
  install_ = tmp_ / "Pro grams" / "Quillpost 100%$HOME";
  qp_testing::WriteRecorder(install_ / std::string(platform::kAgentProgram));
  // The installation's Path and Self both move to the new folder, so the program still counts as
  // the installation.
  ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "Path", install_.string()));
  platform_.Self = install_ / std::string(platform::kAgentProgram);
  ASSERT_EQ(run({"--machine-update-setup=1"}), kExitOK);
  const fs::path units = platform_.Systemd.UnitDir();
  // Any output from the checker, not only a non-zero exit, fails the test.
  std::string command = analyze.string() + " verify '" + (units / kServiceUnit).string() + "' '" +
                        (units / kTimerUnit).string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) said.append(buf, n);
  EXPECT_EQ(::pclose(out), 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(MachineUpdateTest, ABuildWithoutATrustedRootSaysSoInsteadOfRefusingEveryPackage) {
  config_.TrustedRoots.clear();
  publish("v2.0.0");
  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  // Runs twice to show that the message is written on every run, not just once.
  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  const std::string said = "updates cannot be verified: this build names no trusted root certificate";
  std::string log = updateLog();
  std::size_t times = 0;
  // Counts occurrences by searching again from one past each match.
  for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 2u) << "once in each run:\n" << log;
  EXPECT_FALSE(logged("not signed by")) << log;
  // The package is never downloaded, because nothing could verify it.
  EXPECT_EQ(feed_->Gets("/quillpost/Quillpost2.msi"), 0);
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(fs::exists(work_ / kPackage));
}

TEST_F(MachineUpdateTest, TheLogStartsAfreshPastOneMebibyteAndAFailingReportChangesNothing) {
  // Every report post gets a 500 error; setup must still exit with kExitOK.
  server_->Script("POST", "/api/agent/logs", {.status = 500});
  qp_testing::WriteFile(work_ / "update.log", "kept\n");
  EXPECT_EQ(run({"--machine-update-setup=1"}), kExitOK);
  // A small existing log is appended to.
  EXPECT_TRUE(updateLog().starts_with("kept\n"));
  EXPECT_TRUE(logged("automatic updates turned on"));

  // One byte over 1 MiB makes the next run start a new log.
  qp_testing::WriteFile(work_ / "update.log", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(run({"--machine-update-setup=1"}), kExitOK);
  EXPECT_FALSE(updateLog().starts_with("x"));
  EXPECT_TRUE(logged("automatic updates turned on"));
  EXPECT_LT(updateLog().size(), 4096u);
}

TEST_F(MachineUpdateTest, TheLogHoldsOneLinePerRecord) {
  ASSERT_EQ(run({"--machine-update-setup=1"}), kExitOK);
  // With nothing published, the version file answers 404 and the run fails.
  ASSERT_EQ(run({"--machine-update"}), kExitFailed);  // the feed publishes nothing yet
  // The time is the wall clock's: every line starts with it, and it is the one part not compared.
  std::string log;
  std::istringstream lines(updateLog());
  for (std::string line; std::getline(lines, line);) {
    // Replaces everything from "time=" up to the first space, so the rest of the line can be
    // compared exactly.
    if (line.starts_with("time=")) line = "time=T" + line.substr(line.find(' '));
    log += line + "\n";
  }
  EXPECT_EQ(log,
            "time=T level=INFO msg=\"systemd is not running; the update timer takes effect when it runs\" units=" +
                platform_.Systemd.UnitDir().string() +
                "\n"
                "time=T level=INFO msg=\"automatic updates turned on\"\n"
                "time=T level=WARN msg=\"version check failed\" error=\"version check: HTTP 404\"\n");
}

TEST_F(MachineUpdateTest, SetupReportsATaskThatCannotBeRegistered) {
  // A task store with no root folder makes registration fail.
  platform_.Tasks = platform::TaskScheduler("");
  EXPECT_EQ(run({"--machine-update-setup=1"}), kExitFailed);
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "error: not turned on: schtasks /Create: exit status 1: ERROR: the task store has no root "
                           "folder"}));
  // The update log and the report both say the feature was not turned on.
  EXPECT_TRUE(logged("automatic updates: not turned on"));
  EXPECT_FALSE(fs::exists(work_ / "task.xml"));
}

// The running program must lie inside the registered installation, or no mode does anything.
TEST_F(MachineUpdateTest, ACopyOutsideTheMachineWideInstallationDoesNothing) {
  platform_.Self = tmp_ / "elsewhere" / std::string(platform::kAgentProgram);
  publish("v2.0.0");
  // Both modes exit with kExitOK, yet nothing is created or fetched.
  EXPECT_EQ(run({"--machine-update-setup=1"}), kExitOK);
  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_FALSE(platform_.Tasks.Definition(kTaskName).has_value());
  EXPECT_TRUE(server_->Requests().empty());

  // The installation compares without regard to case, as the system it stands in for does.
  platform_.Self = tmp_ / "programs" / "QUILLPOST" / std::string(platform::kAgentProgram);
  ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", "0"));
  // Since the copy now counts, it is the "0" setting alone that stops the run before any request.
  EXPECT_EQ(run({"--machine-update"}), kExitOK);  // automatic updates are off
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(MachineUpdateTest, TheRunHandsANewerSignedPackageToTheApplyStep) {
  publish("v2.0.0");
  // Sessions come from processes whose image has the agent's file name, whatever its folder or
  // letter case. Here pids 10, 11 and 12 give sessions 5, 3 and 5, while 13 is left out.
  process(10, (install_ / "quillpost").string(), "5");
  process(11, "/somewhere/QUILLPOST", "3");
  process(12, (install_ / "quillpost").string(), "5");
  process(13, (install_ / "quillpost").string(), "4294967295");  // the services session
  process(14, "/usr/bin/bash", "9");
  // Left-overs of an earlier run.
  qp_testing::WriteFile(work_ / kUpdaterProgram, "old copy");
  qp_testing::WriteFile(work_ / "Quillpost2.msi.part", "torn");
  // A scan that ended three minutes ago does not hold the update back.
  qp_testing::WriteFile(dataDir("bob") / "scanning", "");
  // Three minutes is past the two-minute window, so bob is not scanning.
  touch(dataDir("bob") / "scanning", clock_.Now() - std::chrono::minutes(3));

  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  fs::path package = work_ / kPackage;
  auto argv = qp_testing::WaitForFile(qp_testing::ArgvFile(work_ / kUpdaterProgram));
  ASSERT_TRUE(argv.has_value());
  // The sessions are passed sorted and without duplicates: 5, 3, 5 becomes "3,5".
  EXPECT_EQ(*argv, "--machine-update-apply\n" + package.string() + "\n3,5\n");
  // The apply step runs from a copy of the running program in the work folder.
  EXPECT_EQ(qp_testing::ReadFile(work_ / kUpdaterProgram), qp_testing::ReadFile(platform_.Self));
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(work_ / "Quillpost2.msi.part"));
  EXPECT_TRUE(logged("update available"));
  EXPECT_TRUE(logs_->Lines().empty());  // a handed-over update is reported by the apply step
}

// Only a version newer than Config.Version leads to a download. A missing or unreadable version
// fails the check.
TEST_F(MachineUpdateTest, TheRunEndsQuietlyWhenThereIsNothingToDo) {
  struct Case {
    const char* name;
    std::string version;  // "" withdraws the version file
    int code;
    const char* logged;
  };
  const Case cases[] = {
      {"same version", "v1.0.0", kExitOK, "up to date"},
      {"older version", "v0.9.9", kExitOK, "up to date"},
      {"no version file", "", kExitFailed, "version check failed"},
      {"no version", "soon", kExitFailed, "version check failed"},
  };
  for (const auto& c : cases) {
    if (c.version.empty()) {
      // Withdrawing the file makes the feed answer 404.
      feed_->Withdraw("/quillpost/quillpost2.txt");
    } else {
      feed_->Publish("/quillpost/quillpost2.txt", c.version);
    }
    EXPECT_EQ(run({"--machine-update"}), c.code) << c.name;
    EXPECT_TRUE(logged(c.logged)) << c.name;
    // Removes the log so the next case's logged() check sees only its own lines.
    fs::remove(work_ / "update.log");
  }
  // No case reaches the package, the server's log endpoint or the updater copy.
  EXPECT_EQ(feed_->Gets("/quillpost/Quillpost2.msi"), 0);
  EXPECT_TRUE(logs_->Lines().empty());
  EXPECT_FALSE(fs::exists(work_ / kUpdaterProgram));
}

TEST_F(MachineUpdateTest, TheRunRefusesAPackageNotSignedByTheMakerAndReportsIt) {
  // Signed under the trusted root but with another subject, so the chain is valid and only the
  // maker check fails.
  publish("v2.0.0", "Someone Else");
  EXPECT_EQ(run({"--machine-update"}), kExitFailed);
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("error: update to v2.0.0 refused: Quillpost2.msi is not signed by O=Orvantel"))
      << got[0];
  // A refused package is deleted, and no updater copy is made.
  EXPECT_FALSE(fs::exists(work_ / kPackage));
  EXPECT_FALSE(fs::exists(work_ / kUpdaterProgram));
  EXPECT_TRUE(logged("update refused"));
}

TEST_F(MachineUpdateTest, TheRunReportsAFailedDownload) {
  publish("v2.0.0");
  // The version check succeeds and only the package download fails.
  server_->Script("GET", "/quillpost/Quillpost2.msi", {.status = 503});
  EXPECT_EQ(run({"--machine-update"}), kExitFailed);
  EXPECT_EQ(reports(), (std::vector<std::string>{"warn: download of v2.0.0 failed: download update: HTTP 503"}));
}

TEST_F(MachineUpdateTest, TheRunLeavesARunningApplyStepAlone) {
  publish("v2.0.0");
  qp_testing::WriteFile(work_ / kUpdaterProgram, "running copy");
  // The apply step holds its program file locked for as long as it runs.
  int fd = ::open((work_ / kUpdaterProgram).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A shared lock held on the updater copy marks an apply step as running.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  EXPECT_TRUE(logged("an update is still running"));
  EXPECT_EQ(qp_testing::ReadFile(work_ / kUpdaterProgram), "running copy");
  // The run stops before its first request and leaves the copy untouched.
  EXPECT_TRUE(server_->Requests().empty());

  ::close(fd);
  // Once the lock is released, the same run goes ahead and starts the apply step.
  EXPECT_EQ(run({"--machine-update"}), kExitOK);
  EXPECT_TRUE(qp_testing::WaitForFile(qp_testing::ArgvFile(work_ / kUpdaterProgram)).has_value());
}

TEST_F(MachineUpdateTest, TheRunWaitsWhileAUserScansAndGivesUpAfterAnHour) {
  publish("v2.0.0");
  fs::path marker = dataDir("ann") / "scanning";
  qp_testing::WriteFile(marker, "");
  // Ninety seconds old is inside the two-minute window, so ann is scanning.
  touch(marker, clock_.Now() - std::chrono::seconds(90));
  // A marker in eve's profile that eve does not own never counts.
  qp_testing::WriteFile(dataDir("eve") / "scanning", "");

  std::optional<int> code;
  std::jthread runner([&] { code = run({"--machine-update"}); });
  // Five minutes later the scan is over: the wait ends at the next look.
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the run's 90-minute limit and the wait
  touch(marker, clock_.Now() - std::chrono::minutes(10));
  // After five minutes the marker is fifteen minutes old, so the next look finds no scan and the
  // run goes on.
  clock_.Advance(std::chrono::minutes(5));
  runner.join();
  EXPECT_EQ(code, kExitOK);
  EXPECT_TRUE(qp_testing::WaitForFile(qp_testing::ArgvFile(work_ / kUpdaterProgram)).has_value());

  // A marker from the future (a clock set back) keeps counting as a scan, until the hour is over.
  fs::remove(qp_testing::ArgvFile(work_ / kUpdaterProgram));
  fs::remove(work_ / kUpdaterProgram);
  // A time in the future still counts as scanning, so only the one-hour limit ends this wait.
  touch(marker, clock_.Now() + std::chrono::hours(5));
  code.reset();
  std::jthread waiter([&] { code = run({"--machine-update"}); });
  // Twelve looks of five minutes reach the hour. The run then gives up with kExitOK and downloads
  // nothing.
  for (int i = 0; i < 12; ++i) {  // an hour of looks, five minutes apart
    ASSERT_TRUE(clock_.WaitForTimers(2)) << i;
    clock_.Advance(std::chrono::minutes(5));
  }
  waiter.join();
  EXPECT_EQ(code, kExitOK);
  EXPECT_TRUE(logged("still scanning; trying again tomorrow"));
  EXPECT_FALSE(fs::exists(work_ / kPackage));
  EXPECT_FALSE(fs::exists(work_ / kUpdaterProgram));
}

TEST_F(MachineUpdateTest, ApplyInstallsReportsAndRestartsTheAgentInEverySession) {
  // The report takes the version from the installation's Version value.
  ASSERT_TRUE(registry().SetString(platform::Hive::LocalMachine, kInstallKey, "Version", "2.0.0"));
  qp_testing::WriteFile(dataDir("ann") / "org", "12");
  // ann's file is made an hour old, so bob's newer file gives the organisation.
  touch(dataDir("ann") / "org", clock_.Now() - std::chrono::hours(1));
  // The blanks and newline are trimmed, so the organisation is "3456".
  qp_testing::WriteFile(dataDir("bob") / "org", " 3456 \n");
  qp_testing::WriteFile(dataDir("eve") / "org", "999");  // not eve's own file
  struct Case {
    unsigned msiexec;
    int code;
    std::string report;
  };
  const Case cases[] = {
      {0, kExitOK, "info: updated to 2.0.0 (msiexec 0)"},
      {3010, kExitOK, "info: updated to 2.0.0 (msiexec 3010)"},
      {1641, kExitOK, "info: updated to 2.0.0 (msiexec 1641)"},
      {1603, kExitFailed, "error: update failed (msiexec 1603); see msi.log on the PC"},
      {77, kExitFailed, "error: update failed (msiexec 77); see msi.log on the PC"},
  };
  fs::path package = work_ / kPackage;
  for (const auto& c : cases) {
    msiexecCode(c.msiexec);
    qp_testing::WriteFile(package, "package");
    started_.clear();
    // In "3,x,,12", "x" and the empty entry are skipped, and agents start in sessions 3 and 12.
    EXPECT_EQ(run({"--machine-update-apply", package.string(), "3,x,,12"}), c.code) << c.msiexec;
    // Installer results 0, 3010 and 1641 count as installed; 1603 and 77 count as failed.
    EXPECT_EQ(reports().back(), c.report);
    EXPECT_TRUE(logs_->Lines().back().msg.starts_with("Quillpost.app v1.0.0[3456 ")) << logs_->Lines().back().msg;
    // An agent runs again where it ran before, whatever the outcome; a bad session id is skipped.
    std::string prog = (install_ / std::string(platform::kAgentProgram)).string();
    EXPECT_EQ(started_, (std::vector<std::string>{"3 " + prog + " " + install_.string(),
                                                  "12 " + prog + " " + install_.string()}));
    EXPECT_FALSE(fs::exists(package)) << "the package outlived the apply step";
  }
  // This shows the last case's call; every case passes the same arguments, with a verbose log
  // written to msi.log in the work folder.
  EXPECT_EQ(qp_testing::ReadFile(tmp_ / "System32" / "msiexec.argv"),
            "/i\n" + package.string() + "\nALLUSERS=1\n/qn\n/norestart\n/l*v\n" + (work_ / "msi.log").string() + "\n");
  EXPECT_TRUE(logged("update installed"));
  EXPECT_TRUE(logged("update failed; see msi.log"));
}

TEST_F(MachineUpdateTest, ApplyReportsAnInstallerThatDidNotRunAndAnAgentNotRestarted) {
  // Without the installer program, the result is reported as -1.
  fs::remove(tmp_ / "System32" / "msiexec");
  startError_ = base::Error("session 4 has no signed-in user");
  fs::path package = work_ / kPackage;
  qp_testing::WriteFile(package, "package");
  EXPECT_EQ(run({"--machine-update-apply", package.string(), "4"}), kExitFailed);
  // A failed restart is a warning and comes after the install report.
  EXPECT_EQ(reports(), (std::vector<std::string>{"error: update failed (msiexec -1); see msi.log on the PC",
                                                 "warn: agent not restarted: session 4 has no signed-in user"}));
  EXPECT_TRUE(logged("agent not restarted; it starts at the next sign-in"));
  // Without an empty session list nobody is started.
  started_.clear();
  // An empty list starts nobody; the run still fails because the installer is missing.
  EXPECT_EQ(run({"--machine-update-apply", package.string(), ""}), kExitFailed);
  EXPECT_TRUE(started_.empty());
}

// An "org" file counts only if it holds 1 to 20 digits with blanks around them, is at most 32
// bytes, and is owned by the profile's user.
TEST(SharedFiles, TheOrganisationIsTheNewestValidOrgFileOfTheProfilesOwners) {
  qp_testing::TempDir tmp;
  uid_t me = ::getuid();
  auto profile = [&](const std::string& name, uid_t uid) {
    return platform::UserAccount{name, uid, 0, tmp / name, ""};
  };
  auto org = [&](const std::string& name, const std::string& content, int minutesAgo) {
    fs::path f = UserDataDir(tmp / name) / "org";
    qp_testing::WriteFile(f, content);
    touch(f, base::WallTime(std::chrono::system_clock::now()) - std::chrono::minutes(minutesAgo));
  };
  org("a", "111", 30);
  org("b", " 222\r\n", 20);
  org("c", "33a", 1);                                 // letters
  org("d", "1234567890123456789012345678901234", 1);  // over 32 bytes
  org("e", "123456789012345678901", 1);               // 21 digits
  org("f", "", 1);
  org("g", "777", 1);  // owned by another user than the profile's
  fs::create_directories(UserDataDir(tmp / "h"));
  fs::create_symlink(UserDataDir(tmp / "a") / "org", UserDataDir(tmp / "h") / "org");
  std::vector<platform::UserAccount> profiles = {profile("a", me),     profile("b", me), profile("c", me),
                                                 profile("d", me),     profile("e", me), profile("f", me),
                                                 profile("g", me + 1), profile("h", me), profile("none", me)};
  // Among the valid files, b (20 minutes old) is newer than a (30 minutes). h's link, though made
  // just now, does not make "111" win.
  EXPECT_EQ(Organisation(profiles), "222");
  EXPECT_EQ(Organisation({profile("a", me), profile("h", me)}), "111");
  // A profile with no data folder is skipped, and with no valid file the result is "".
  EXPECT_EQ(Organisation({profile("c", me), profile("none", me)}), "");
}

TEST(SharedFiles, AnInstallIDIsKeptUntilItIsTooShort) {
  qp_testing::TempDir tmp;
  std::string first = InstallID(tmp.path());
  ASSERT_EQ(first.size(), 8u);
  std::string file = qp_testing::ReadFile(tmp / "install-id");
  // Eight random bytes are written as 16 lowercase hex characters, and the id is their first 8.
  EXPECT_EQ(file.size(), 16u);
  EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(InstallID(tmp.path()), first);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "install-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  qp_testing::WriteFile(tmp / "install-id", "abcdefgh-rest");
  // Bytes past the eighth are ignored.
  EXPECT_EQ(InstallID(tmp.path()), "abcdefgh");
  // Seven bytes are too few, so a new id replaces the file.
  qp_testing::WriteFile(tmp / "install-id", "1234567");
  std::string fresh = InstallID(tmp.path());
  EXPECT_NE(fresh, "1234567");
  EXPECT_EQ(qp_testing::ReadFile(tmp / "install-id").substr(0, 8), fresh);
  // A folder that cannot be written still gives an id for this run.
  EXPECT_EQ(InstallID(tmp / "missing").size(), 8u);
}

TEST(SharedFiles, ReportsNameTheAppVersionOrganisationAndInstall) {
  Config config;
  config.AppName = "Quillpost.app";
  config.Version = "2.1.0";
  EXPECT_EQ(ReportMessage(config, "", "abcd1234", "x"),
            "Quillpost.app v2.1.0[ abcd1234 linux/amd64] - machine update: x");
  EXPECT_EQ(UserAgent(config), "Quillpost/2.1.0");
  config.AppName = "Quillpost.exe";
  EXPECT_EQ(UserAgent(config), "Quillpost/2.1.0");
  // Quotes inside the message are escaped in the JSON.
  EXPECT_EQ(ReportBody("warn", "a \"b\""), "{\"logs\":[{\"level\":\"warn\",\"msg\":\"a \\\"b\\\"\"}]}");
}

TEST(MarkScanning, KeepsTheMarkerFreshWhileScanningAndRemovesItOtherwise) {
  qp_testing::TempDir tmp;
  fs::path marker = tmp / "scanning";
  base::FakeClock clock;
  std::atomic<bool> scanning = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // MarkScanning returns only when ctx is cancelled, so it runs on its own thread.
  std::jthread marking([&, ctx = ctx] {
    MarkScanning(
        ctx, marker, [&] { return scanning.load(); }, clock);
  });

  // The marker exists once the first wait is set up, so it is written before any tick.
  ASSERT_TRUE(clock.WaitForTimers(1));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Renewed at every tick: an old time becomes a fresh one.
  touch(marker, base::WallTime(std::chrono::system_clock::now()) - std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_LT(std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec),
            std::chrono::minutes(1));

  // At the first tick after the scan ends, the marker is deleted.
  scanning = false;
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(fs::exists(marker));
  // Once a scan runs again, the next tick writes the marker anew.
  scanning = true;
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(fs::exists(marker));
  // Cancelling deletes the marker, and MarkScanning returns.
  cancel();
  marking.join();
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AutoUpdateOn, IsOnlyTheValueOne) {
  qp_testing::TempDir tmp;
  platform::Registry reg(tmp / "reg");
  // A missing value counts as off.
  EXPECT_FALSE(AutoUpdateOn(reg));
  // Leading zeros, blanks and other true-looking words do not count; only "1" does.
  for (const char* v : {"0", "", "true", "1 ", "01"}) {
    ASSERT_TRUE(reg.SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", v));
    EXPECT_FALSE(AutoUpdateOn(reg)) << v;
  }
  ASSERT_TRUE(reg.SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", "1"));
  EXPECT_TRUE(AutoUpdateOn(reg));
}

}  // namespace
}  // namespace quillpost::machineupdate
