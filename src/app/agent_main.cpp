#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "sablekit/applog/applog.h"
#include "sablekit/telemetry/telemetry.h"
#include "src/app/build.h"
#include "src/app/build_info.h"
#include "src/app/dirs.h"
#include "src/app/exit_codes.h"
#include "src/app/install.h"
#include "src/app/main.h"
#include "src/app/options.h"
#include "src/app/settings.h"
#include "src/app/start_mode.h"
#include "src/app/tray.h"
#include "src/machineupdate/machineupdate.h"
#include "src/pdf/pdf.h"
#include "src/platform/folders.h"
#include "src/platform/identity.h"
#include "src/platform/instance.h"
#include "src/platform/open_files.h"
#include "src/platform/processes.h"
#include "src/platform/registry.h"
#include "src/platform/signals.h"

namespace quillpost::app {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace log = sablekit::log;

namespace {

int failWith(const base::Error& e) {
  std::cerr << e.Message() << "\n";
  return kExitFailure;
}

// What went wrong before logging existed, written once it does.
struct EarlyReport {
  Migration migration;
  std::optional<base::Error> handOver;
  std::optional<base::Error> handOverSocket;

  void log(const log::Logger& log) const {
    for (const auto& m : migration.notMoved) {
      log.Warn("data not migrated", {{"entry", m.entry}, {"error", m.error}, {"retried", m.retried}});
    }
    if (handOver) log.Warn("machine-wide copy not started", {{"error", *handOver}});
    if (handOverSocket) log.Error("second launches cannot hand over their links", {{"error", *handOverSocket}});
  }
};

// Logs a stop signal that came while the agent started, if one did: it then stops at once, in
// order (what the start made so far goes as runAgent returns).
bool stoppedEarly(const platform::ShutdownSignals& signals, const log::Logger& log) {
  const int sig = signals.TryWait();
  if (sig != 0) log.Info("stopping", {{"signal", platform::SignalName(sig)}});
  return sig != 0;
}

int runAgent(const Options& options) {
  // First of all: the stop signals, held since before main, are taken from here on, before any
  // thread of the agent's own exists. One that came before is kept, and the start stops in order
  // at its next step that can tell; a second one ends a start that stalls.
  auto signals = platform::ShutdownSignals::Catch();
  if (!signals) return failWith(signals.error());
  // Pages are recognised in parallel, each on one core. Set before any thread starts: a later
  // change of the environment would race other threads reading it.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  // Room for the agent's own files beside the sockets of its data port, whoever connects to it.
  (void)platform::RaiseOpenFileLimit();
  EarlyReport early;

  platform::Registry registry = platform::Registry::Default();
  fs::path machineDir = InstalledDir(registry, platform::Hive::LocalMachine);
  std::string scope = InstallScope(platform::ExeDir(), machineDir, InstalledDir(registry, platform::Hive::CurrentUser));
  HandOverOutcome handOver = DeferToMachineInstall(scope, machineDir, options.positionals);
  if (handOver.handedOver) return kExitOK;
  early.handOver = handOver.startError;

  auto roaming = platform::RoamingAppData();
  if (!roaming) return failWith(roaming.error());
  auto local = platform::LocalAppData();
  if (!local) return failWith(local.error());
  auto dirs = AppDirs(*roaming, *local, early.migration);
  if (!dirs) return failWith(dirs.error());

  // One agent per data folder: the lock lives in it, so every launch that would share the folder
  // meets it, whatever its session. The lock alone decides: when it cannot be taken this process
  // cannot know that it is the only one, so it does not run.
  auto instance = platform::SingleInstance::Acquire(dirs->data);
  if (!instance && instance.error().Is(platform::ErrAlreadyRunning())) {
    // The hand-over holds nothing of this run: a stop signal ends its wait at once.
    auto atOnce = signals->EndAtOnce();
    if (auto r = platform::SingleInstance::HandOver(dirs->data, options.positionals); !r) return failWith(r.error());
    return kExitOK;
  }
  if (!instance) return failWith(base::Error::Wrap("cannot make sure that only one agent runs: ", instance.error()));
  early.handOverSocket = (*instance)->HandOverError();

  // Metrics go to this build's endpoint until a sign-in picks the one that fits its server. The
  // client outlives the logs, which count warnings and errors through it.
  sablekit::telemetry::Client telemetry({.URL = EndpointsFor(BetaBuild()).telemetryURL});

  auto logs = sablekit::applog::Setup({
      .product = "Quillpost.app",
      .version = std::string(kVersion),
      .dir = dirs->data,
      .name = "quillpost",
      .level = log::LevelInfo,
      .os = std::string(platform::kOS),
      .arch = std::string(platform::kArch),
      .attrs = {{"beta", BetaBuild()}, {"scope", scope}, {"autoUpdate", machineupdate::AutoUpdateOn(registry)}},
      .telemetry = &telemetry,
      .scope = "agent",
  });
  if (!logs) return failWith(logs.error());
  const log::Logger& log = (*logs)->logger;
  early.log(log);
  if (stoppedEarly(*signals, log)) {
    (*logs)->Close();
    return kExitOK;
  }

  auto settings = OpenSettings(dirs->data, log, base::RealClock().Now());
  int code;
  if (stoppedEarly(*signals, log)) {
    code = kExitOK;
  } else if (!settings) {
    log.Error("no settings store");
    std::cerr << "the data folder " << dirs->data.string() << " cannot be used for settings\n";
    code = kExitFailure;
  } else {
    const bool managed = scope == "machine";
    code = RunTray({log,
                    **logs,
                    telemetry,
                    options,
                    *settings,
                    *dirs,
                    managed,
                    managed && machineupdate::AutoUpdateOn(registry),
                    **instance,
                    *signals,
                    {}});
    // Nothing of the run outlives it: the web view's helpers would linger for seconds.
    platform::EndChildren(std::chrono::seconds(3));
  }
  // Drains the remote log queue (at most two seconds) and disarms crash capture.
  (*logs)->Close();
  return code;
}

}  // namespace

int Main(int argc, char** argv, char* handed) {
  std::vector<std::string> args;
  if (handed != nullptr) {
    auto decoded = DecodeHandedArguments(handed);
    // Not left in this process's environment block either.
    std::memset(handed, 0, std::strlen(handed));
    if (!decoded) {
      std::cerr << "the arguments handed to the agent program are malformed\n";
      return kExitUsage;
    }
    args = std::move(*decoded);
  }
  args.insert(args.end(), argv + 1, argv + argc);
  const char* renderMode = std::getenv(pdf::kHelperVariable);
  const StartMode mode = DetectStartMode(renderMode, args);
  // The stop signals were held for the agent before main ran; the other modes get them as they
  // came, and one that came meanwhile acts now.
  if (mode != StartMode::Agent) platform::ReleaseStopSignals();
  switch (mode) {
    case StartMode::RenderChild:
      return pdf::RunHelper(renderMode, STDIN_FILENO, STDOUT_FILENO);
    case StartMode::MachineUpdate: {
      Endpoints endpoints = EndpointsFor(BetaBuild());
      // Without a root certificate of the maker in this build, the run says so and installs nothing.
      machineupdate::Config config{.Version = std::string(kVersion),
                                   .UpdateBase = endpoints.updateBase,
                                   .APIBase = endpoints.apiBase,
                                   .TrustedRoots = std::string(kMakerRootPEM)};
      if (auto code = machineupdate::Main(args, config)) return *code;
      platform::HoldStopSignals();
      break;
    }
    case StartMode::Agent:
      break;
  }
  ParsedOptions parsed = ParseOptions(args, std::cerr);
  if (!parsed.options) return parsed.exitCode;
  if (int code = CheckOptions(*parsed.options, std::cerr); code != kExitOK) return code;
  return runAgent(*parsed.options);
}

}  // namespace quillpost::app
