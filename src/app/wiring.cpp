#include "src/app/wiring.h"

#include <chrono>
#include <utility>

#include "sablekit/base/connect_check.h"
#include "sablekit/base/files.h"
#include "sablekit/pairing/payload.h"
#include "sablekit/remotelog/remotelog.h"
#include "sablekit/session/session.h"
#include "src/app/build.h"
#include "src/app/build_info.h"
#include "src/app/own_paths.h"
#include "src/app/scanner.h"
#include "src/ocr/agentocr/agentocr.h"
#include "src/ocr/ocr.h"
#include "src/pdf/pdf.h"
#include "src/platform/folders.h"
#include "src/platform/identity.h"
#include "src/platform/socket_owner.h"

namespace quillpost::app {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace log = sablekit::log;
namespace pairing = sablekit::pairing;

namespace {

// The pairings live in the settings store under their own key.
class SettingsPairings final : public remote::Store {
 public:
  explicit SettingsPairings(config::Store& settings) : settings_(settings) {}

  std::optional<base::Json> GetJSON(const std::string& key) override {
    base::Json value;
    if (!settings_.GetJSON(key, value)) return std::nullopt;
    return value;
  }
  base::Result<void> SetJSON(const std::string& key, const base::Json& value) override {
    return settings_.SetJSON(key, value);
  }

 private:
  config::Store& settings_;
};

// Where this platform keeps Tesseract's language data: Debian's packages. The helper bundle of
// Windows builds carries libraries of that system, so it is never fetched here.
constexpr const char* kSystemOCRRoot = "/usr/share/tesseract-ocr/5";

base::Result<fs::path> ocrFolder(const base::Context&) {
  std::error_code ec;
  if (fs::exists(fs::path(kSystemOCRRoot) / ocr::kDataFolder / "eng.traineddata", ec)) return fs::path(kSystemOCRRoot);
  return base::Fail(
      std::string("text recognition data is not installed (the tesseract-ocr-eng and "
                  "tesseract-ocr-osd packages)"));
}

// The user's configured origins; an absent or unreadable list is empty.
std::vector<std::string> allowedOrigins(const config::Store& settings) {
  std::vector<std::string> allowed;
  if (!settings.GetJSON("AllowedOrigins", allowed)) allowed.clear();
  return allowed;
}

}  // namespace

std::vector<std::string> OriginHosts(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  for (const auto& o : origins) {
    if (o.find('*') == std::string::npos) hosts.push_back(pairing::HostOf(o));
  }
  return hosts;
}

Components::Components(const Environment& env) : env_(env) {
  // Before anything connects: a loopback server is sent to only while it is this user's.
  base::SetConnectCheck([](const base::ConnectedEnds& ends) { return platform::CheckLoopbackServer(ends); });
  const fs::path& data = env_.dirs.data;
  const log::Logger& log = env_.log;

  deps_.Base = EndpointsFor(env_.beta).depsBase;
  deps_.Dir = data / "deps";
  scanner_ = MakeScanner(env_.options, log);
  ocr_ = ocr::ForAgent(ocr::New(ocrFolder));

  agent_ = std::make_unique<agent::Agent>();
  agent_->Version = std::string(kVersion);
  agent_->Config = &env_.settings;
  agent_->Backend = scanner_.get();
  agent_->OCR = ocr_.get();
  agent_->CacheDir = env_.dirs.cache;
  agent_->UploadDir = data / "uploads";
  agent_->Telemetry = &env_.telemetry;
  agent_->Log = log;

  std::vector<std::string> allowed = allowedOrigins(env_.settings);
  if (env_.beta) localapi::UseAppEngineOrigins();
  origins_ = std::make_unique<localapi::Origins>(allowed);
  api_ = std::make_unique<localapi::Server>(*agent_, *origins_);
  agent_->OnUploadDone = [this](const sablekit::uploads::Done& done) { api_->UploadDone(done); };

  watcher_ = std::make_unique<watch::Watcher>();
  watcher_->Session = [this] { return agent_->Session(); };
  watcher_->Queue = [this]() -> watch::EnqueueFn {
    std::shared_ptr<agent::Queue> queue = agent_->Queue();
    if (!queue) return {};
    return [queue](const base::Context& ctx, const sablekit::uploads::Data& d) { return queue->EnqueueData(ctx, d); };
  };
  // Whole files go by path: the queue copies them to its staging folder, whatever their size.
  watcher_->QueueFile = [this]() -> watch::FileEnqueueFn {
    std::shared_ptr<agent::Queue> queue = agent_->Queue();
    if (!queue) return {};
    return [queue](const base::Context& ctx, const sablekit::uploads::Request& r) { return queue->Enqueue(ctx, r); };
  };
  watcher_->Room = [this](std::uint64_t bytes) -> base::Result<void> {
    std::shared_ptr<agent::Queue> queue = agent_->Queue();
    if (!queue) return {};
    return queue->Room(bytes);
  };
  watcher_->UploadRoot = agent_->UploadDir;
  watcher_->OwnPaths = OwnPaths(env_.dirs);
  watcher_->OwnFile = [](const std::string& path) { return IsOwnFile(path); };
  watcher_->Console = [this](const std::string& text) { broadcastConsole({{"message", text}}); };
  watcher_->StateFile = (data / "watch-state.json").string();
  watcher_->Log = log;
  watcher_->PDF = pdf::Helper{.program = platform::ExePath()};
  watcher_->SetConfig(env_.settings.Get("Config"));

  importer_ = std::make_unique<importer::Importer>();
  importer_->Dir = data / "jobs";
  importer_->Session = [this] { return agent_->Session(); };
  importer_->Queue = [this]() -> importer::Enqueuer {
    std::shared_ptr<agent::Queue> queue = agent_->Queue();
    if (!queue) return {};
    return [queue](const base::Context& ctx, const sablekit::uploads::Request& r) { return queue->Enqueue(ctx, r); };
  };
  importer_->UploadRoot = agent_->UploadDir;
  importer_->Ping = [this] { broadcastConsole({{"ping", "importer"}}); };
  importer_->Log = log;

  agent_->OnConfig = [this](const std::string& key, const std::string& value) {
    if (key == "Config") watcher_->SetConfig(value);
  };
  agent_->OnSession = [this](const agent::User& user) { onSession(user); };
  api_->Log = log;
  api_->Importer = importer_.get();

  watcher_->OpenURL = env_.openURL;

  pairings_ = std::make_unique<SettingsPairings>(env_.settings);
  remote_ = std::make_unique<remote::Remote>();
  remote_->Agent = agent_.get();
  remote_->Info = pairing::Agent{.Platform = std::string(platform::kOS), .Version = std::string(kVersion)};
  remote_->OpenURL = env_.openURL;
  remote_->AllowedHosts = OriginHosts(allowed);
  remote_->Log = log;
  remote_->Store = pairings_.get();
  remote_->DataPort = [this] { return dataPort(); };
  remote_->Dispatch = [this](const base::Context& ctx, const remote::Call& call) { return dispatch(ctx, call); };
  api_->Deliver = [this](const std::string& id, const localapi::Message& m) {
    base::Json value = m;
    return remote_->Deliver(id, value);
  };
}

Components::~Components() { Stop(); }

void Components::onSession(const agent::User& user) {
  const log::Logger& log = env_.log;
  if (std::optional<sablekit::session::Session> s = agent_->Session()) {
    if (env_.logs.reporter) {
      if (auto r = env_.logs.reporter->Configure(*s); !r) log.Warn("remote log not configured", {{"error", r.error()}});
    }
    sablekit::remotelog::Notice(&log, "signed in",
                                {{"org", user.OrgID}, {"server", sablekit::session::Origin(user.BaseURL)}});
    // The machine-wide updater reports to the organisation of whoever signed in last; losing
    // that note costs only the report.
    if (env_.autoUpdate) (void)base::WriteFileAtomic(env_.dirs.data / "org", user.OrgID, 0600);
  } else {
    sablekit::remotelog::Notice(&log, "signed out");
  }
  if (OnSessionChange) OnSessionChange();
  // Metrics go where the signed-in server's belong, whoever signed in; a sign-out (no server)
  // keeps the endpoint.
  if (std::string url = sablekit::telemetry::URLFor(user.BaseURL); !url.empty()) env_.telemetry.SetURL(url);
  // Files are taken in only for a user with an e-mail address (a signed-in user).
  if (user.Email.empty()) return;
  importer_->Resume();
  watcher_->Trigger();
}

void Components::broadcastConsole(const base::Json& value) {
  // Hooks may fire while the links are still being built; the console is lost then, as nobody
  // could have heard it.
  if (!remote_) return;
  base::Json message = localapi::Message{.Result = value, .Broadcast = "console"};
  remote_->Broadcast(message);
}

int Components::dataPort() {
  auto port = api_->ServeData([this](std::string_view token) -> std::optional<localapi::Pairing> {
    std::optional<std::string> id = remote_->LookupDataToken(std::string(token));
    if (!id) return std::nullopt;
    for (const auto& status : remote_->Statuses()) {
      if (status.ID == *id)
        return localapi::Pairing{.ID = *id, .Origin = pairing::Payload{.Host = status.Host}.Origin()};
    }
    return std::nullopt;
  });
  if (!port) {
    env_.log.Warn("no data port for paired browsers", {{"error", port.error()}});
    return 0;
  }
  return *port;
}

base::Result<base::Json> Components::dispatch(const base::Context& ctx, const remote::Call& call) {
  if (call.Pairing.Kind != remote::kBrowser) return base::Fail("unknown method " + call.Method);
  // Undecodable arguments leave the list empty; each method then reports what it misses.
  std::vector<base::Json> args;
  if (auto list = base::ParseJson(call.Args); list && list->is_array()) args.assign(list->begin(), list->end());
  const std::string origin = pairing::Payload{.Host = call.Pairing.Host}.Origin();
  return api_->Call(ctx, call.Pairing.ID, origin, call.Method, args);
}

void Components::Go(std::function<void(const base::Context&)> task) {
  const base::Context& ctx = life_.first;
  if (auto r = tasks_.Submit(ctx, [ctx, task = std::move(task)] { task(ctx); }); !r) {
    env_.log.Warn("background task not started", {{"error", r.error()}});
  }
}

void Components::EndScans() { agent_->EndScans(); }

void Components::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // First the scans, which wait for nobody: a scan that ran on would hold the links (its reply)
  // until its device let go. The links are told, so that a connection the stop loses is not
  // logged as one to reconnect.
  EndScans();
  remote_->Stopping();
  // From here on the data port answers "stopping": the pairings and the queue behind it go first.
  api_->Stopping();
  // Each step ends what could still call into the ones after it, so no hook ever reaches a
  // stopped or destroyed component: the background tasks (they sign in, check for updates and
  // feed the queue), the import jobs, the upload worker (its completion goes to the local API and
  // on to the links), the local API, and last the links, whose calls reach the local API.
  life_.second();
  tasks_.Wait();
  importer_->Stop();
  agent_->Stop();
  api_->Close();
  remote_.reset();
}

}  // namespace quillpost::app
