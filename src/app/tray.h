// The tray agent's run: the components, the desktop shell with its hidden settings window and
// tray, the tasks started once the shell runs, and the stop in order.
#pragma once

#include <functional>
#include <memory>

#include "sablekit/applog/applog.h"
#include "sablekit/log/log.h"
#include "sablekit/telemetry/telemetry.h"
#include "src/app/dirs.h"
#include "src/app/options.h"
#include "src/config/store.h"
#include "src/platform/instance.h"
#include "src/platform/signals.h"
#include "src/shell/shell.h"

namespace quillpost::app {

struct Tray {
  const sablekit::log::Logger& log;
  sablekit::applog::Logs& logs;
  sablekit::telemetry::Client& telemetry;
  const Options& options;
  config::Store& settings;
  Dirs dirs;
  bool managed = false;                // this copy is the machine-wide installation
  bool autoUpdate = false;             // managed, with the machine-wide automatic updates on
  platform::SingleInstance& instance;  // held for the whole run
  const platform::ShutdownSignals& signals;
  // Makes the shell from its options; empty: the GTK shell, headless without a display.
  std::function<std::unique_ptr<shell::Shell>(shell::AppOptions)> shell;
};

// Runs until the tray's "Quit" or a stop signal (also one kept from the start); then stops the
// components in order. Without a display the shell is headless: no window and no tray, everything
// else the same. Returns the exit code.
int RunTray(const Tray& tray);

}  // namespace quillpost::app
