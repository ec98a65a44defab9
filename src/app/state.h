// The tray program's own state: the long-lived components built at start, the last update check,
// the legacy agents still installed, and the tray menu. Its operations keep the tray labels and
// the settings page current, check for and install updates, remove legacy agents, pair through
// pairing links and bring the settings window up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/applog/applog.h"
#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "src/agent/agent.h"
#include "src/config/store.h"
#include "src/legacy/legacy.h"
#include "src/localapi/origins.h"
#include "src/localapi/server.h"
#include "src/remote/remote.h"
#include "src/shell/shell.h"
#include "src/update/update.h"

namespace quillpost::app {

namespace base = sablekit::base;

// The service's own hosts (placeholders under the reserved ".example" domain).
inline constexpr std::string_view kProductionAPIOrigin = agent::kProductionAPIOrigin;
inline constexpr std::string_view kTestWebAppHost = "test.vantorium.example";

// Refusals worded for the user.
inline constexpr std::string_view kManagedRefusal =
    "this Quillpost is installed for all users of this computer; your IT administrator installs its updates";
inline constexpr std::string_view kRemoteDesktopWait =
    "Quillpost (Remote Desktop) will be removed once Remote Desktop is closed.";

// An older agent product still installed.
using LegacyProduct = legacy::Product;
// Removal's error while the product waits for Remote Desktop to close (recognised when wrapped).
using legacy::ErrRemoteDesktopOpen;

// How legacy agents are found and removed; unset parts mean there are none to remove.
struct LegacyOps {
  std::function<base::Result<std::vector<LegacyProduct>>()> Installed;
  std::function<base::Result<void>(const base::Context&, const LegacyProduct&)> Remove;
};

// How updates are checked, fetched and installed; unset parts use the update component.
struct UpdateOps {
  std::function<update::Checked(const base::Context&)> Check;
  std::function<base::Result<std::filesystem::path>(const base::Context&, const std::string& url)> Download;
  std::function<base::Result<void>(const std::filesystem::path&)> Install;
};

// Indices of the tray menu's items.
enum TrayItem : std::size_t {
  kTitleItem = 0,
  kUserItem = 1,
  kRemoteItem = 2,
  kBrowserItem = 3,
  kSettingsItem = 5,
  kOpenItem = 6,
  kUpdateItem = 7,
  kIssueItem = 8,
  kQuitItem = 10,
};

// The tray label for the browser pairings among these statuses.
std::string BrowserLabel(const std::vector<remote::Status>& statuses);
// The tray label for the remote-desktop status.
std::string RemoteLabel(const remote::Status& status);

class State {
 public:
  State();
  // Stops (see Stop).
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Set at start, before the event loop runs.
  std::filesystem::path DataDir;
  std::string Version;
  bool Beta = false;
  shell::Shell* App = nullptr;
  shell::Window* Window = nullptr;
  agent::Agent* Agent = nullptr;
  localapi::Server* API = nullptr;
  remote::Remote* Remote = nullptr;
  localapi::Origins* Origins = nullptr;
  config::Store* Config = nullptr;
  sablekit::applog::Logs* Logs = nullptr;
  bool Managed = false;
  bool AutoUpdate = false;
  std::string UpdateBase;  // the update feed of this build
  UpdateOps Updates;
  LegacyOps Legacy;
  base::Clock* Clock = nullptr;               // the real clock when none
  std::optional<sablekit::log::Logger> Log;   // the logs' logger, else the default
  std::function<void(base::Duration)> Pause;  // test seam: replaces the wait between removal passes

  // With a 30 s deadline, pairs through the link; on failure logs why and shows the settings
  // window.
  void PairLink(const std::string& link);
  // Logs a Warn that the link was not paired through, and why; never its pairing code.
  void LinkRefused(const std::string& link, const std::string& reason) const;
  void ShowSettings();
  void ShowTab(const std::string& tab);
  // Refreshes the tray labels and tells the page to reload its state.
  void Changed();
  base::Result<update::Result> CheckForUpdate(const base::Context& ctx);
  // Takes in a check's outcome (the periodic checker's too): a success becomes the last result; a
  // failure keeps it and is kept as the last check's error until a check succeeds. Either way the
  // page is told.
  base::Result<update::Result> UpdateChecked(const update::Checked& checked);
  // Never two at once: a second call while one runs fails at once.
  base::Result<void> InstallUpdate(const base::Context& ctx);
  // One removal sequence at a time; a call while one runs returns at once.
  void RemoveLegacy();
  bool CopyLogs();
  // Builds the tray once; then Changed.
  base::Result<void> BuildTray();
  std::string DefaultAPIHost() const;
  base::Result<void> OpenVantorium();

  // Runs fn on a thread of the state's own, joined by Stop; the context ends then too. Nothing
  // runs once Stop was called.
  void Go(std::function<void(const base::Context&)> fn);
  // Ends the contexts of the state's background tasks and joins them.
  void Stop();

  // Copies for the settings page.
  std::optional<update::Result> LastUpdate() const;
  // The last check's error; "" when it succeeded or none ran yet.
  std::string LastUpdateError() const;
  std::optional<std::vector<LegacyProduct>> LegacyList() const;
  std::string LegacyNote() const;

 private:
  base::Clock& clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }
  sablekit::log::Logger logger() const;
  void trayUpdate();
  void legacyPass(bool& pending);
  void refreshTray(shell::Tray& tray) const;

  const std::pair<base::Context, std::function<void()>> life_;
  // Held while the tray's labels are read from the state and set, so the last set is of the
  // latest state.
  std::mutex trayMu_;
  shell::Tray* tray_ = nullptr;  // guarded by trayMu_

  mutable std::mutex mu_;
  std::optional<update::Result> updateRes_;           // guarded by mu_
  std::string updateErr_;                             // guarded by mu_
  std::optional<std::vector<LegacyProduct>> legacy_;  // guarded by mu_; none before the first pass
  std::string legacyNote_;                            // guarded by mu_
  bool legacyRunning_ = false;                        // guarded by mu_
  bool installing_ = false;                           // guarded by mu_
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;  // guarded by mu_; finished ones are joined by the next Go
};

}  // namespace quillpost::app
