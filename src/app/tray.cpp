#include "src/app/tray.h"

#include "src/app/build_info.h"
#include "src/app/launch_log.h"
#include "src/app/scanner.h"

namespace quillpost::app {

namespace log = sablekit::log;

int RunTray(const Tray& tray) {
  const log::Logger& log = tray.log;
  std::unique_ptr<scan::Backend> scanner = MakeScanner(tray.options);
  // Pairing does not exist yet: the links of this launch and of second launches are only recorded.
  tray.instance.Serve([log](std::vector<std::string> args) { log.Info("second launch", LaunchAttrs(args)); },
                      [log](const sablekit::base::Error& why) {
                        log.Warn("second launch refused", {{"reason", why}});
                      });
  if (!tray.options.positionals.empty()) log.Info("first launch", LaunchAttrs(tray.options.positionals));

  // From here a stop signal ends the run in order; before, it ended the process at once. Armed
  // before "agent running" is written, so that whoever waits for that record may signal at once.
  tray.signals.Arm();
  log.Info("agent running", {{"version", kVersion},
                             {"scanner", tray.options.fakeScanner.empty() ? "device" : "folder"},
                             {"folder", tray.options.fakeScanner},
                             {"settings", tray.settings.Path().string()}});
  int sig = tray.signals.Wait();
  log.Info("stopping", {{"signal", platform::SignalName(sig)}});

  tray.instance.Close();
  return 0;
}

}  // namespace quillpost::app
