// The tray agent's run until the desktop shell exists: headless, until asked to stop.
#pragma once

#include <string>
#include <string_view>

#include "sablekit/log/log.h"
#include "src/app/options.h"
#include "src/config/store.h"
#include "src/platform/instance.h"
#include "src/platform/signals.h"

namespace quillpost::app {

struct Tray {
  const sablekit::log::Logger& log;
  const Options& options;
  config::Store& settings;
  platform::SingleInstance* instance;  // null when the lock could not be taken
  const platform::ShutdownSignals& signals;
};

// Builds the components, hears second launches, and waits for SIGINT or SIGTERM; then stops them
// in order. Returns the exit code.
int RunTray(const Tray& tray);

// An argument as the log may show it: a pairing link's query and fragment carry its claim code,
// so they are left out.
std::string Redacted(std::string_view arg);

}  // namespace quillpost::app
