#include "src/app/tray.h"

#include <string.h>

#include "src/app/build_info.h"
#include "src/app/scanner.h"

namespace quillpost::app {

namespace log = sablekit::log;

std::string Redacted(std::string_view arg) {
  auto cut = arg.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(0, cut + 1)) + "…";
}

int RunTray(const Tray& tray) {
  const log::Logger& log = tray.log;
  std::unique_ptr<scan::Backend> scanner = MakeScanner(tray.options);
  if (tray.instance != nullptr) {
    // Pairing does not exist yet: a second launch's links are only recorded.
    tray.instance->Serve([log](std::vector<std::string> args) {
      std::vector<log::Attr> attrs = {{"count", args.size()}};
      for (std::size_t i = 0; i < args.size(); ++i) attrs.push_back({"arg" + std::to_string(i), Redacted(args[i])});
      log.Info("second launch", std::move(attrs));
    });
  }

  log.Info("agent running", {{"version", kVersion},
                             {"scanner", tray.options.fakeScanner.empty() ? "device" : "folder"},
                             {"folder", tray.options.fakeScanner},
                             {"settings", tray.settings.Path().string()}});
  int sig = tray.signals.Wait();
  log.Info("stopping", {{"signal", ::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : "?"}});

  if (tray.instance != nullptr) tray.instance->Close();
  return 0;
}

}  // namespace quillpost::app
