#include <cstdlib>
#include <iostream>

#include "sablekit/applog/applog.h"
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
#include "src/platform/folders.h"
#include "src/platform/identity.h"
#include "src/platform/instance.h"
#include "src/platform/registry.h"
#include "src/platform/signals.h"

namespace quillpost::app {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace log = sablekit::log;

namespace {

// The single-instance folder's name under the runtime folder.
constexpr const char* kInstanceName = "com.vantorium.quillpost";

int failWith(const base::Error& e) {
  std::cerr << e.Message() << "\n";
  return kExitFailure;
}

// What went wrong before logging existed, written once it does.
struct EarlyReport {
  Migration migration;
  std::optional<base::Error> handOver;
  std::optional<base::Error> instance;

  void log(const log::Logger& log) const {
    for (const auto& m : migration.notMoved) {
      log.Warn("data not migrated", {{"entry", m.entry}, {"error", m.error}, {"retried", m.retried}});
    }
    if (handOver) log.Warn("machine-wide copy not started", {{"error", *handOver}});
    if (instance) log.Warn("running without the single-instance lock", {{"error", *instance}});
  }
};

int runAgent(const Options& options) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  auto signals = platform::ShutdownSignals::Block();
  if (!signals) return failWith(signals.error());
  EarlyReport early;

  platform::Registry registry = platform::Registry::Default();
  fs::path machineDir = InstalledDir(registry, platform::Hive::LocalMachine);
  std::string scope = InstallScope(platform::ExeDir(), machineDir, InstalledDir(registry, platform::Hive::CurrentUser));
  HandOverOutcome handOver = DeferToMachineInstall(scope, machineDir, options.positionals);
  if (handOver.handedOver) return kExitOK;
  early.handOver = handOver.startError;

  // One agent per user: taken before any shared file is touched.
  std::unique_ptr<platform::SingleInstance> instance;
  if (auto runtime = platform::RuntimeDir(); !runtime) {
    early.instance = runtime.error();
  } else if (auto lock = platform::SingleInstance::Acquire(*runtime / kInstanceName); lock) {
    instance = std::move(*lock);
  } else if (lock.error().Is(platform::ErrAlreadyRunning())) {
    if (auto r = platform::SingleInstance::HandOver(*runtime / kInstanceName, options.positionals); !r) {
      return failWith(r.error());
    }
    return kExitOK;
  } else {
    early.instance = lock.error();
  }

  auto roaming = platform::RoamingAppData();
  if (!roaming) return failWith(roaming.error());
  auto local = platform::LocalAppData();
  if (!local) return failWith(local.error());
  auto dirs = AppDirs(*roaming, *local, early.migration);
  if (!dirs) return failWith(dirs.error());

  auto logs = sablekit::applog::Setup({
      .product = "Quillpost.app",
      .version = std::string(kVersion),
      .dir = dirs->data,
      .name = "quillpost",
      .level = log::LevelInfo,
      .os = std::string(platform::kOS),
      .arch = std::string(platform::kArch),
      .attrs = {{"beta", BetaBuild()}, {"scope", scope}, {"autoUpdate", AutoUpdateOn(registry)}},
  });
  if (!logs) return failWith(logs.error());
  const log::Logger& log = (*logs)->logger;
  early.log(log);

  auto settings = OpenSettings(dirs->data, log, base::RealClock().Now());
  int code;
  if (!settings) {
    log.Error("no settings store");
    std::cerr << "the data folder " << dirs->data.string() << " cannot be used for settings\n";
    code = kExitFailure;
  } else {
    code = RunTray({log, options, *settings, instance.get(), *signals});
  }
  (*logs)->Close();
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (DetectStartMode(std::getenv(kRenderChildVariable), args)) {
    case StartMode::RenderChild:
      std::cerr << "PDF rendering is not available in this build\n";
      return kExitUnavailable;
    case StartMode::MachineUpdate:
      std::cerr << "machine-wide updates are not available in this build\n";
      return kExitUnavailable;
    case StartMode::Agent:
      break;
  }
  ParsedOptions parsed = ParseOptions(args, std::cerr);
  if (!parsed.options) return parsed.exitCode;
  return runAgent(*parsed.options);
}

}  // namespace quillpost::app
