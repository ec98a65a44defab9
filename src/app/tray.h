// The tray agent's run until the desktop shell exists: headless, until asked to stop.
#pragma once

#include "sablekit/applog/applog.h"
#include "sablekit/log/log.h"
#include "sablekit/telemetry/telemetry.h"
#include "src/app/dirs.h"
#include "src/app/options.h"
#include "src/config/store.h"
#include "src/platform/instance.h"
#include "src/platform/signals.h"

namespace quillpost::app {

struct Tray {
  const sablekit::log::Logger& log;
  sablekit::applog::Logs& logs;
  sablekit::telemetry::Client& telemetry;
  const Options& options;
  config::Store& settings;
  Dirs dirs;
  platform::SingleInstance& instance;  // held for the whole run
  const platform::ShutdownSignals& signals;
};

// Builds the components, hears second launches, and waits for SIGINT or SIGTERM; then stops them
// in order. Returns the exit code.
int RunTray(const Tray& tray);

}  // namespace quillpost::app
