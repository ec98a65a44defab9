#include "src/app/tray.h"

#include "src/app/build.h"
#include "src/app/build_info.h"
#include "src/app/launch_log.h"
#include "src/app/wiring.h"

namespace quillpost::app {

namespace base = sablekit::base;
namespace log = sablekit::log;

int RunTray(const Tray& tray) {
  const log::Logger& log = tray.log;
  Components components({
      .log = log,
      .logs = tray.logs,
      .telemetry = tray.telemetry,
      .options = tray.options,
      .settings = tray.settings,
      .dirs = tray.dirs,
      .beta = BetaBuild(),
      .openURL = [](const std::string&) -> base::Result<void> {
        return base::Fail("this build cannot open a browser");
      },
  });
  tray.instance.Serve(
      [log, &components](std::vector<std::string> args) {
        log.Info("second launch", LaunchAttrs(args));
        components.SecondLaunch(args);
      },
      [log](const base::Error& why) {
        log.Warn("second launch refused", {{"reason", why}});
      });
  if (!tray.options.positionals.empty()) log.Info("first launch", LaunchAttrs(tray.options.positionals));
  components.Started(tray.options.positionals);

  // From here a stop signal ends the run in order; before, it ended the process at once. Armed
  // before "agent running" is written, so that whoever waits for that record may signal at once.
  tray.signals.Arm();
  log.Info("agent running", {{"version", kVersion},
                             {"scanner", tray.options.fakeScanner.empty() ? "device" : "folder"},
                             {"folder", tray.options.fakeScanner},
                             {"settings", tray.settings.Path().string()}});
  int sig = tray.signals.Wait();
  log.Info("stopping", {{"signal", platform::SignalName(sig)}});

  // Second launches are no longer heard before the components they would reach are stopped.
  tray.instance.Close();
  components.Stop();
  return 0;
}

}  // namespace quillpost::app
