// The tray agent's long-lived components: built in their order once the settings store is open,
// hooked to one another, started when the application runs, and stopped in a fixed order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sablekit/applog/applog.h"
#include "sablekit/base/context.h"
#include "sablekit/base/json.h"
#include "sablekit/base/workers.h"
#include "sablekit/log/log.h"
#include "sablekit/telemetry/telemetry.h"
#include "src/agent/agent.h"
#include "src/app/dirs.h"
#include "src/app/options.h"
#include "src/config/store.h"
#include "src/deps/installer.h"
#include "src/importer/importer.h"
#include "src/localapi/origins.h"
#include "src/localapi/server.h"
#include "src/remote/remote.h"
#include "src/scan/scan.h"
#include "src/watch/watcher.h"

namespace quillpost::app {

// What the start sequence hands over once logging and the settings store exist.
struct Environment {
  const sablekit::log::Logger& log;
  sablekit::applog::Logs& logs;
  sablekit::telemetry::Client& telemetry;
  const Options& options;
  config::Store& settings;
  Dirs dirs;
  bool beta = false;
  bool autoUpdate = false;  // the machine-wide updater reads the signed-in organisation
  // Opens an address in the user's browser.
  std::function<sablekit::base::Result<void>(const std::string& url)> openURL;
};

// The host names of the origins without "*", in order, each reduced to its bare host.
std::vector<std::string> OriginHosts(const std::vector<std::string>& origins);

class Components {
 public:
  // Builds every component and connects their hooks; starts nothing and opens no port.
  explicit Components(const Environment& env);
  // Stops (see Stop).
  ~Components();
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  // Told after every sign-in and sign-out, once its log records are written (the tray and the
  // settings page refresh); set before the application starts.
  std::function<void()> OnSessionChange;

  // Cuts the running scans short and refuses new ones: the first step of a stop, taken the moment
  // it is asked for, before anything else of the stop waits. Safe from any thread; Stop does it too.
  void EndScans();
  // Runs a background task until it returns or Stop ends its context.
  void Go(std::function<void(const sablekit::base::Context&)> task);
  // Cuts the scans short, then ends every background task and joins it, then stops the import
  // jobs, the upload worker, the local API (within two seconds) and the remote links, in that
  // order. Later calls do nothing.
  void Stop();

  agent::Agent& Agent() { return *agent_; }
  remote::Remote& Remote() { return *remote_; }
  localapi::Server& API() { return *api_; }
  localapi::Origins& Origins() { return *origins_; }
  watch::Watcher& Watcher() { return *watcher_; }
  importer::Importer& Importer() { return *importer_; }

 private:
  void onSession(const agent::User& user);
  void broadcastConsole(const sablekit::base::Json& value);
  int dataPort();
  sablekit::base::Result<sablekit::base::Json> dispatch(const sablekit::base::Context& ctx, const remote::Call& call);

  Environment env_;
  // The root of every background task's context, and its cancel.
  const std::pair<sablekit::base::Context, std::function<void()>> life_ =
      sablekit::base::WithCancel(sablekit::base::Context::Background());
  deps::Installer deps_;
  std::unique_ptr<scan::Backend> scanner_;
  std::unique_ptr<agent::OCREngine> ocr_;
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<localapi::Origins> origins_;
  std::unique_ptr<localapi::Server> api_;
  std::unique_ptr<watch::Watcher> watcher_;
  std::unique_ptr<importer::Importer> importer_;
  std::unique_ptr<remote::Store> pairings_;
  std::unique_ptr<remote::Remote> remote_;
  sablekit::base::Workers tasks_{64};
  bool stopped_ = false;
};

}  // namespace quillpost::app
