/*
 * Carries out the agent's machine-wide update modes, and only for the system account or root. Main
 * takes the mode from the first argument and builds a Run. Setup turns automatic updates on,
 * writing a registry value, a scheduled task and systemd units, or turns them off again. The
 * scheduled mode checks for a newer signed package, waits until nobody is scanning and starts a
 * copy of this program detached. That copy, in apply mode, runs the package installer and restarts
 * the agents in their sessions. The modes log to update.log in a work folder beside the install
 * folder and send reports to the API. A file lock on the updater copy keeps a scheduled run from
 * starting while an apply is still running.
 */
#include "src/machineupdate/machineupdate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <vector>

#include "sablekit/base/files.h"
#include "sablekit/log/log.h"
#include "sablekit/log/text.h"
#include "src/deps/installer.h"
#include "src/machineupdate/machineupdate_internal.h"
#include "src/platform/folders.h"
#include "src/platform/installer.h"
#include "src/platform/names.h"
#include "src/platform/process.h"
#include "src/platform/programs.h"
#include "src/platform/registry_keys.h"
#include "src/platform/session_start.h"
#include "src/update/update.h"

namespace quillpost::machineupdate {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace log = sablekit::log;
namespace session = sablekit::session;

namespace {

constexpr std::uint64_t kMaxLog = 1 << 20;
// kRunLimit bounds one scheduled run's check, download and idle wait together. kIdleLimit caps the
// wait for scanning to stop, which is polled every kIdlePoll. kApplyLimit bounds the installer,
// and kReportLimit each report.
constexpr auto kRunLimit = std::chrono::minutes(90);
constexpr auto kIdleLimit = std::chrono::hours(1);
constexpr auto kIdlePoll = std::chrono::minutes(5);
constexpr auto kApplyLimit = std::chrono::minutes(20);
constexpr auto kReportLimit = std::chrono::seconds(5);

// The mode's log file: appended to, started afresh when it has grown past 1 MiB, readable by
// everyone. Records are dropped when it cannot be opened.
class LogFile final : public log::Writer {
 public:
  // lstat measures a symlink itself rather than its target, and O_NOFOLLOW then refuses to open
  // one. fchmod is needed because the create mode passes through the umask and an existing file
  // keeps its old mode. A failed open still yields a writer, holding -1.
  static std::shared_ptr<LogFile> Open(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxLog) ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::fchmod(fd, 0644);
    return std::shared_ptr<LogFile>(new LogFile(fd));
  }
  ~LogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // `data` is one whole record, its line feed included.
  base::Result<void> Write(std::string_view data) override {
    // With no open file, each record is dropped and the write still counts as done.
    if (fd_ < 0) return {};
    return base::WriteAll(fd_, data);
  }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

// Characters are cast to unsigned char before isspace, since a negative char value is undefined
// there.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One run of a mode: what every mode shares once it has its work folder.
class Run {
 public:
  // Platform fields override the real program path and system folder when set. The work folder is
  // a sibling of the install folder from the registry, so an empty or missing Path leaves both
  // empty.
  Run(const Config& config, const Platform& platform) : config_(config), p_(platform) {
    self_ = p_.Self.empty() ? platform::ExePath() : p_.Self;
    systemDir_ = p_.SystemDir.empty() ? platform::SystemProgramsDir() : p_.SystemDir;
    auto path = p_.Registry.GetString(platform::Hive::LocalMachine, kInstallKey, "Path");
    if (path && !path->empty()) installDir_ = platform::CleanPath(*path);
    if (!installDir_.empty()) workDir_ = installDir_.parent_path() / kWorkFolder;
  }

  // Only the program running from the registered install folder acts; a copy elsewhere leaves the
  // mode doing nothing.
  bool ThisInstall() const { return platform::SameFolder(self_.parent_path(), installDir_); }
  bool AutoUpdate() const { return AutoUpdateOn(p_.Registry); }

  // Opens the log and finds the organisation and install id for reports.
  void Begin(const fs::path& workDir) {
    // Apply passes the package's folder here rather than the one derived in the constructor.
    workDir_ = workDir;
    log_ = log::Logger(std::make_shared<log::TextHandler>(LogFile::Open(workDir_ / "update.log")));
    Identify();
  }
  void Identify() {
    // If profiles cannot be listed, profiles_ keeps its previous list.
    auto profiles = platform::UserProfiles(p_.Profiles);
    if (profiles) profiles_ = *profiles;
    org_ = Organisation(profiles_);
    installID_ = InstallID(workDir_);
  }

  int Setup(bool on);
  int Scheduled();
  int Apply(const fs::path& package, std::string_view sessions);

 private:
  void report(std::string_view level, std::string_view event) const;
  base::Result<void> createTask() const;
  base::Result<void> installUnits() const;
  void removeUnits() const;
  void reloadUnits(const std::vector<std::string>& then) const;
  platform::TaskToolResult schtasks(const std::vector<std::string>& args) const { return p_.Tasks.Run(args); }
  bool waitIdle(const base::Context& ctx) const;
  base::Result<std::vector<platform::SessionId>> agentSessions() const;
  base::Result<void> startUpdater(const fs::path& package, const std::vector<platform::SessionId>& sessions) const;
  base::Result<void> startInSession(platform::SessionId session) const;

  const Config& config_;
  const Platform& p_;
  fs::path self_;
  fs::path systemDir_;
  fs::path installDir_;
  fs::path workDir_;
  // Until Begin runs, the logger writes to an empty path, which cannot be opened, so records are
  // dropped.
  log::Logger log_{std::make_shared<log::TextHandler>(std::shared_ptr<log::Writer>(LogFile::Open({})))};
  std::vector<platform::UserAccount> profiles_;
  std::string org_;
  std::string installID_;
};

void Run::report(std::string_view level, std::string_view event) const {
  // Built once per process, and used only when the Platform gives no HTTP client.
  static const session::HTTPClient kDefault(kReportLimit);
  std::string base_url = config_.APIBase;
  while (base_url.ends_with('/')) base_url.pop_back();
  session::HTTPRequest req;
  req.Method = "POST";
  req.URL = base_url + "/api/agent/logs";
  req.Headers = {{"Content-Type", "application/json"}, {"User-Agent", UserAgent(config_)}};
  req.Body = ReportBody(level, ReportMessage(config_, org_, installID_, event));
  // Caps how much of the reply is read; the reply is not used.
  req.MaxBody = 4096;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *p_.Clock, kReportLimit);
  // A report that fails changes nothing: the log file has the event already.
  (void)(p_.HTTP != nullptr ? *p_.HTTP : kDefault).Do(ctx, req);
  cancel();
}

base::Result<void> Run::createTask() const {
  fs::path xml = workDir_ / "task.xml";
  // The task XML is written as UTF-16LE, atomically, and passed to schtasks, whose /F replaces any
  // existing task of that name.
  auto written = base::WriteFileAtomic(xml, ToUTF16LE(TaskXML(installDir_ / platform::kAgentProgram)), 0644);
  if (!written) return written;
  auto ran = schtasks({"/Create", "/TN", kTaskName, "/XML", xml.string(), "/F"});
  (void)base::RemoveAll(xml);
  if (!ran.status) {
    return base::Fail("schtasks /Create: " + ran.status.error().Message() + ": " + std::string(trimmed(ran.output)));
  }
  return {};
}

// The timer and its service run "--machine-update" as the task would.
base::Result<void> Run::installUnits() const {
  // The steps run in order and stop at the first failure: the service unit, the timer unit,
  // enabling the timer. Reloading and starting the timer only log their failures.
  const platform::Systemd& systemd = p_.Systemd;
  auto service = ServiceUnit(installDir_ / platform::kAgentProgram);
  if (!service) return base::Fail(service.error());
  if (auto r = systemd.WriteUnit(kServiceUnit, *service); !r) return r;
  if (auto r = systemd.WriteUnit(kTimerUnit, TimerUnit()); !r) return r;
  if (auto r = systemd.EnableTimer(kTimerUnit); !r) return r;
  reloadUnits({"start", kTimerUnit});
  return {};
}

void Run::removeUnits() const {
  const platform::Systemd& systemd = p_.Systemd;
  // The timer is stopped only when systemd runs; removing the unit files does not need it.
  if (systemd.Running()) (void)systemd.Control(base::Context::Background(), {"stop", kTimerUnit});
  if (auto r = systemd.RemoveUnits({kTimerUnit, kServiceUnit}); !r) {
    log_.Warn("update timer not removed", {{"error", r.error()}});
  }
  reloadUnits({});
}

// Has a running systemd read the unit files again and then run `then`; without one, says that the
// units take effect when it runs.
void Run::reloadUnits(const std::vector<std::string>& then) const {
  const platform::Systemd& systemd = p_.Systemd;
  if (!systemd.Running()) {
    log_.Info("systemd is not running; the update timer takes effect when it runs",
              {{"units", systemd.UnitDir().string()}});
    return;
  }
  auto reloaded = systemd.Control(base::Context::Background(), {"daemon-reload"});
  // The follow-up command runs only if the reload succeeded; one warning covers either failure.
  if (reloaded && !then.empty()) reloaded = systemd.Control(base::Context::Background(), then);
  if (!reloaded) log_.Warn("systemd did not take the update timer", {{"error", reloaded.error()}});
}

int Run::Setup(bool on) {
  if (!ThisInstall()) return kExitOK;
  // Identify and report run before the work folder is removed, since InstallID is taken from that
  // folder. Each later step ignores its own failure, and the mode returns OK.
  if (!on) {
    Identify();
    report("info", "automatic updates turned off");
    (void)schtasks({"/Delete", "/TN", kTaskName, "/F"});
    removeUnits();
    (void)platform::DeleteValue(p_.Registry, platform::Hive::LocalMachine, kInstallKey, "AutoUpdate");
    (void)base::RemoveAll(workDir_);
    return kExitOK;
  }
  if (!base::MakeDirs(workDir_, 0755)) return kExitFailed;
  Begin(workDir_);
  // Without a hive file the value could not be saved, so nothing else is attempted.
  if (p_.Registry.HiveFile(platform::Hive::LocalMachine).empty()) {
    base::Error e("the registry has no root folder");
    log_.Error("automatic updates: setting not saved", {{"error", e}});
    report("error", "setting not saved: " + e.Message());
    return kExitFailed;
  }
  auto set = p_.Registry.SetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate", "1");
  // The task is created only after the value is set, and the units only after the task. The first
  // error is the one logged and reported.
  auto task = set ? createTask() : base::Result<void>();
  if (task) task = installUnits();
  if (!set || !task) {
    const base::Error& e = !set ? set.error() : task.error();
    log_.Error("automatic updates: not turned on", {{"error", e}});
    report("error", "not turned on: " + e.Message());
    return kExitFailed;
  }
  log_.Info("automatic updates turned on");
  report("info", "automatic updates turned on");
  return kExitOK;
}

// Profiles are read again at each poll, falling back to the list from Identify. Returns false at
// the deadline or when Sleep is cut short by the context ending.
bool Run::waitIdle(const base::Context& ctx) const {
  base::Clock& clock = *p_.Clock;
  auto deadline = clock.Monotonic() + kIdleLimit;
  for (;;) {
    auto profiles = platform::UserProfiles(p_.Profiles);
    if (!AnyoneScanning(profiles ? *profiles : profiles_, clock.Now())) return true;
    if (clock.Monotonic() >= deadline) return false;
    if (!clock.Sleep(ctx, kIdlePoll)) return false;
  }
}

base::Result<std::vector<platform::SessionId>> Run::agentSessions() const {
  auto snapshot = p_.Processes.Snapshot();
  if (!snapshot) return base::Fail(snapshot.error());
  // The set drops repeats, since one session may run both programs. Processes in the services
  // session, or whose session cannot be found, are skipped.
  std::set<platform::SessionId> sessions;
  for (const auto& proc : *snapshot) {
    // A running agent is the agent program; its starter is one only for the moment it runs it.
    if (!platform::EqualFold(proc.name, platform::kAgentBinary) &&
        !platform::EqualFold(proc.name, platform::kAgentProgram)) {
      continue;
    }
    auto s = p_.Processes.SessionOf(proc.pid);
    if (s && *s != platform::kServicesSession) sessions.insert(*s);
  }
  return std::vector<platform::SessionId>(sessions.begin(), sessions.end());
}

base::Result<void> Run::startUpdater(const fs::path& package, const std::vector<platform::SessionId>& sessions) const {
  fs::path copy = workDir_ / kUpdaterProgram;
  fs::path staged = workDir_ / (std::string(kUpdaterProgram) + ".new");
  std::error_code ec;
  // The copy goes to a ".new" name first and is renamed only after chmod, so the updater path
  // never names a half-copied file.
  fs::copy_file(self_, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(base::Error::FromErrorCode(ec, "copy", self_.string()));
  if (::chmod(staged.c_str(), 0755) != 0 || ::rename(staged.c_str(), copy.c_str()) != 0) {
    auto e = base::Error::FromErrno(errno, "install", copy.string());
    ::unlink(staged.c_str());
    return base::Fail(e);
  }
  std::string list;
  // Sessions are joined with commas, so {1, 5} becomes "1,5". An empty list passes an empty
  // string, and Apply then restarts nothing.
  for (auto s : sessions) {
    if (!list.empty()) list += ",";
    list += std::to_string(s);
  }
  platform::StartOptions options;
  options.workDir = workDir_;
  return platform::StartDetached(copy, {"--machine-update-apply", package.string(), list}, options);
}

int Run::Scheduled() {
  if (!ThisInstall() || !AutoUpdate()) return kExitOK;
  if (!base::MakeDirs(workDir_, 0755)) return kExitFailed;
  Begin(workDir_);
  // Without the maker's root no package could pass its check: nothing is fetched to be refused.
  if (config_.TrustedRoots.empty()) {
    log_.Warn("updates cannot be verified: this build names no trusted root certificate");
    return kExitOK;
  }

  // A running apply step holds a lock on its own program file; its file is removed only once free.
  fs::path updater = workDir_ / kUpdaterProgram;
  // ENOENT means no earlier updater. Any other open error, or a held lock, counts as an update
  // still running. An unlocked copy is removed, and ENOENT on unlink means it was already gone.
  int fd = ::open(updater.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    bool removed = !busy && (::unlink(updater.c_str()) == 0 || errno == ENOENT);
    ::close(fd);
    if (!removed) {
      log_.Info("an update is still running");
      return kExitOK;
    }
  } else if (errno != ENOENT) {
    log_.Info("an update is still running");
    return kExitOK;
  }
  fs::path package = workDir_ / kPackage;
  (void)base::RemoveAll(package);
  (void)base::RemoveAll(workDir_ / (std::string(kPackage) + ".part"));

  // One deadline covers the version check, the download and the idle wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *p_.Clock, kRunLimit);
  auto checked = update::Check(ctx, p_.HTTP, config_.UpdateBase, kVersionFile, kPackage, config_.Version);
  if (checked.Err) {
    log_.Warn("version check failed", {{"error", *checked.Err}});
    return kExitFailed;
  }
  const std::string& latest = checked.Value.Latest;
  if (!checked.Value.Newer) {
    log_.Info("up to date", {{"version", config_.Version}});
    return kExitOK;
  }
  log_.Info("update available", {{"from", config_.Version}, {"to", latest}});

  update::Trust trust{config_.TrustedRoots, std::string(kMakerSubject)};
  auto downloaded = update::Download(ctx, p_.HTTP, checked.Value.DownloadURL, workDir_, trust);
  if (!downloaded) {
    log_.Warn("download failed", {{"error", downloaded.error()}});
    report("warn", "download of " + latest + " failed: " + downloaded.error().Message());
    return kExitFailed;
  }
  package = *downloaded;
  ::chmod(package.c_str(), 0644);
  // The download is checked once more against the maker's subject before anything runs it; a
  // refused package is deleted.
  if (auto signed_ = deps::VerifySigned(package, kMakerSubject, config_.TrustedRoots); !signed_) {
    log_.Error("update refused", {{"error", signed_.error()}});
    report("error", "update to " + latest + " refused: " + signed_.error().Message());
    (void)base::RemoveAll(package);
    return kExitFailed;
  }
  // The package is deleted and the run ends with OK, so the next scheduled run starts over.
  if (!waitIdle(ctx)) {
    log_.Info("still scanning; trying again tomorrow");
    (void)base::RemoveAll(package);
    return kExitOK;
  }
  std::vector<platform::SessionId> sessions;
  // Failing to list agents does not stop the update; it only means no agent is restarted
  // afterwards.
  if (auto listed = agentSessions()) {
    sessions = *listed;
  } else {
    log_.Warn("could not list running agents", {{"error", listed.error()}});
  }
  // Once started, the detached updater owns the package; this run returns without waiting for it.
  if (auto started = startUpdater(package, sessions); !started) {
    log_.Error("update not started", {{"error", started.error()}});
    report("error", "update to " + latest + " not started: " + started.error().Message());
    (void)base::RemoveAll(package);
    return kExitFailed;
  }
  return kExitOK;
}

base::Result<void> Run::startInSession(platform::SessionId session) const {
  fs::path program = installDir_ / platform::kAgentProgram;
  // A StartInSession set in the Platform replaces the platform call.
  if (p_.StartInSession) return p_.StartInSession(session, program, installDir_);
  return platform::StartInSession(p_.Processes, session, program, installDir_);
}

int Run::Apply(const fs::path& package, std::string_view sessions) {
  Begin(package.parent_path());
  // Held until the process ends: the next scheduled run sees it and leaves this update alone.
  int mark = ::open(self_.c_str(), O_RDONLY | O_CLOEXEC);
  if (mark >= 0) (void)::flock(mark, LOCK_SH | LOCK_NB);
  // The package is removed on every return path, whatever the installer's result.
  struct Cleanup {
    fs::path package;
    ~Cleanup() { (void)base::RemoveAll(package); }
  } cleanup{package};

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *p_.Clock, kApplyLimit);
  auto ran = platform::RunAndWait(
      ctx, systemDir_ / platform::kPackageInstallerProgram,
      {"/i", package.string(), "ALLUSERS=1", "/qn", "/norestart", "/l*v", (workDir_ / "msi.log").string()});
  // -1 stands for an installer that could not be run or waited for; only 0, 3010 and 1641 count as
  // success.
  int code = ran ? static_cast<int>(platform::InstallerResult(*ran)) : -1;
  int exit;
  if (code == 0 || code == 3010 || code == 1641) {
    log_.Info("update installed", {{"msiexec", code}});
    // The version is read back from the registry after installing, or "?" when the value is
    // missing.
    std::string version = p_.Registry.GetString(platform::Hive::LocalMachine, kInstallKey, "Version").value_or("?");
    report("info", "updated to " + version + " (msiexec " + std::to_string(code) + ")");
    exit = kExitOK;
  } else {
    log_.Error("update failed; see msi.log", {{"msiexec", code}});
    report("error", "update failed (msiexec " + std::to_string(code) + "); see msi.log on the PC");
    exit = kExitFailed;
  }
  if (!installDir_.empty()) {
    // Pieces that are empty or not wholly a number are skipped: "3,,x,7a,9" restarts sessions 3
    // and 9. A failed restart is logged and reported but leaves the exit code alone.
    std::string_view rest = sessions;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view id = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      platform::SessionId session = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), session);
      if (id.empty() || ec != std::errc() || end != id.data() + id.size()) continue;
      if (auto started = startInSession(session); !started) {
        log_.Warn("agent not restarted; it starts at the next sign-in",
                  {{"session", std::string(id)}, {"error", started.error()}});
        report("warn", "agent not restarted: " + started.error().Message());
      }
    }
  }
  if (mark >= 0) ::close(mark);
  return exit;
}

}  // namespace

std::optional<int> Main(std::span<const std::string> args, const Config& config, const Platform& platform) {
  // nullopt means the arguments name no update mode, leaving them to the caller. Apply needs
  // exactly the mode, a package and a session list.
  if (args.empty()) return std::nullopt;
  const std::string& mode = args[0];
  constexpr std::string_view kSetup = "--machine-update-setup=";
  bool setup = mode.starts_with(kSetup);
  bool scheduled = mode == "--machine-update";
  bool apply = mode == "--machine-update-apply" && args.size() == 3;
  if (!setup && !scheduled && !apply) return std::nullopt;
  bool system = platform.IsSystem ? platform.IsSystem() : ::geteuid() == 0;
  if (!system) return kExitFailed;
  Run run(config, platform);
  // Only "=1" turns updates on; any other value after the "=" turns them off.
  if (setup) return run.Setup(std::string_view(mode).substr(kSetup.size()) == "1");
  if (scheduled) return run.Scheduled();
  return run.Apply(args[1], args[2]);
}

bool AutoUpdateOn(const platform::Registry& registry) {
  // Only the exact string "1" counts; a missing value or any other value means off.
  return registry.GetString(platform::Hive::LocalMachine, kInstallKey, "AutoUpdate") == "1";
}

}  // namespace quillpost::machineupdate
