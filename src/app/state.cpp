/*
 * Builds the tray program's shared state: tray and remote labels, update checks and installs,
 * legacy-agent removal, pairing links and the settings window. Background work runs through Go on
 * threads that Stop cancels through life_ and then joins. mu_ guards the update, legacy and task
 * fields, and trayMu_ guards the tray. Changed, which reads the state back through the locked
 * getters, is always called after mu_ is released. Calling it with mu_ held would self-deadlock,
 * since the tray refresh takes mu_ again in LastUpdate.
 */
#include "src/app/state.h"

#include <string>

#include "sablekit/pairing/payload.h"
#include "sablekit/remotelog/remotelog.h"
#include "src/app/build_info.h"
#include "src/app/launch_log.h"
#include "src/appicon/appicon.h"

namespace quillpost::app {

namespace {

// Deadline for one PairLink call. It is derived from life_, so Stop also ends it early.
constexpr auto kPairLimit = std::chrono::seconds(30);
// Deadline for removing one legacy product. Each product gets its own.
constexpr auto kRemoveLimit = std::chrono::minutes(10);
// Wait between removal passes while a product waits for Remote Desktop to close.
constexpr auto kRemovalRetry = std::chrono::minutes(2);
// Names handed to update::Check together with the feed base and the running version.
constexpr const char* kVersionFile = "quillpost2.txt";
constexpr const char* kPackage = "Quillpost2.msi";

}  // namespace

// Counts only browser-kind statuses, and an error outranks everything else. For example, three
// browsers with two connected and none in error give "Browsers: 3 paired, 2 connected".
std::string BrowserLabel(const std::vector<remote::Status>& statuses) {
  int n = 0, c = 0, e = 0;
  for (const auto& s : statuses) {
    if (s.Kind != remote::kBrowser) continue;
    ++n;
    if (s.State == remote::kConnected) ++c;
    if (s.State == remote::kError) ++e;
  }
  if (n == 0) return "Browsers: not paired";
  const std::string paired = "Browsers: " + std::to_string(n) + " paired";
  if (e > 0) return paired + ", " + std::to_string(e) + " need pairing again (see Settings)";
  if (n == 1 && c == 1) return "Browsers: 1 paired";
  if (c == n) return paired;
  return paired + ", " + std::to_string(c) + " connected";
}

// A connected status names its organisation, falling back to the host when OrgName is empty. Any
// unknown state reads as not paired.
std::string RemoteLabel(const remote::Status& status) {
  if (status.State == remote::kError) return "Remote Desktop: pairing failed (see Settings)";
  if (status.State == remote::kPairing || status.State == remote::kConnecting) {
    return "Remote Desktop: connecting\u2026";
  }
  if (status.State == remote::kConnected) {
    return "Remote Desktop: paired (" + (status.OrgName.empty() ? status.Host : status.OrgName) + ")";
  }
  return "Remote Desktop: not paired";
}

// life_ pairs a cancellable context with its cancel function. Every task, deadline and wait
// started here derives from that context.
State::State() : life_(base::WithCancel(base::Context::Background())) {}

State::~State() { Stop(); }

// Cancels first, so running tasks see their context end. The tasks are then moved out under mu_
// and joined outside it, because a task that takes mu_ while finishing would otherwise deadlock
// against this join.
void State::Stop() {
  life_.second();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// Uses the explicit Log first, then the logs' logger, then the library default.
sablekit::log::Logger State::logger() const {
  if (Log) return *Log;
  if (Logs != nullptr) return Logs->logger;
  return sablekit::log::Default();
}

// finished is declared before the lock, so it is destroyed after the lock is released. That way
// completed threads are joined without holding mu_. After Stop the context is done and nothing is
// started.
void State::Go(std::function<void(const base::Context&)> fn) {
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  if (life_.first.Done()) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread sets done only after fn returns. A later Go then reaps this entry.
  tasks_.push_back({done, std::jthread([ctx = life_.first, fn = std::move(fn), done] {
                      fn(ctx);
                      done->store(true);
                    })});
}

void State::PairLink(const std::string& link) {
  if (Remote == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kPairLimit);
  auto r = Remote->PairLink(ctx, link);
  // Releases the deadline's resources as soon as the call returns.
  cancel();
  if (r) return;
  LinkRefused(link, r.error().Message());
  ShowSettings();
}

void State::LinkRefused(const std::string& link, const std::string& reason) const {
  // For example, a code "AB12-CD34" is searched for both as written and as "AB12CD34". Each match
  // becomes an ellipsis before the reason is logged.
  std::string why = reason;
  // A server's refusal may quote the code it refused.
  if (auto payload = sablekit::pairing::ParseLink(link)) {
    std::string code = payload->Code;
    std::string bare = code;
    std::erase(bare, '-');
    for (const std::string& secret : {code, bare}) {
      // The search resumes at the replacement rather than past the secret, because the ellipsis
      // itself cannot contain the secret.
      for (auto at = why.find(secret); at != std::string::npos; at = why.find(secret, at)) {
        why.replace(at, secret.size(), "…");
      }
    }
  }
  logger().Warn("pairing link refused", {{"link", LoggedArgument(link)}, {"reason", why}});
}

void State::ShowSettings() {
  if (Window == nullptr) return;
  Window->Show();
  Window->Focus();
}

void State::ShowTab(const std::string& tab) {
  ShowSettings();
  if (App != nullptr) App->Emit("show-tab", tab);
}

// Does nothing when there is no application. The "state" event goes out only after trayMu_ is
// released.
void State::Changed() {
  if (App == nullptr) return;
  {
    // Reading the state and setting its labels happen as one: refreshes from two threads could
    // otherwise set them in the other order than they read, leaving the older reading shown.
    std::lock_guard lock(trayMu_);
    if (tray_ != nullptr) refreshTray(*tray_);
  }
  App->Emit("state");
}

void State::refreshTray(shell::Tray& tray) const {
  // Without an agent the user is empty, so the label shows the not-signed-in prompt.
  const agent::User user = Agent != nullptr ? Agent->User() : agent::User{};
  tray.SetLabel(kUserItem,
                user.Email.empty() ? "Not signed in: open the web app to connect" : "Signed in as " + user.Email);
  if (Remote != nullptr) {
    tray.SetLabel(kRemoteItem, RemoteLabel(Remote->Status()));
    tray.SetLabel(kBrowserItem, BrowserLabel(Remote->Statuses()));
  }
  std::optional<update::Result> res = LastUpdate();
  // The update item is only relabelled once a newer version is known. Until then it keeps the
  // label BuildTray gave it.
  if (!res || !res->Newer) return;
  std::string label;
  if (Managed && AutoUpdate) {
    label = "Update " + res->Latest + " installs automatically";
  } else if (Managed) {
    label = "Update " + res->Latest + " available (installed by IT)";
  } else {
    label = "Install Update (" + res->Latest + ")";
  }
  tray.SetLabel(kUpdateItem, label);
}

base::Result<update::Result> State::CheckForUpdate(const base::Context& ctx) {
  // An injected Check replaces the real feed query entirely.
  return UpdateChecked(Updates.Check ? Updates.Check(ctx)
                                     : update::Check(ctx, nullptr, UpdateBase, kVersionFile, kPackage, Version));
}

base::Result<update::Result> State::UpdateChecked(const update::Checked& checked) {
  {
    std::lock_guard lock(mu_);
    // A failure leaves updateRes_ untouched, so the tray keeps offering the last known update.
    if (checked.Err) {
      updateErr_ = checked.Err->Message();
    } else {
      updateRes_ = checked.Value;
      updateErr_.clear();
    }
  }
  if (checked.Err) logger().Info("update check failed", {{"error", checked.Err->Message()}});
  // Called outside mu_ because the refresh reads LastUpdate, which locks mu_.
  Changed();
  if (checked.Err) return std::unexpected(*checked.Err);
  return checked.Value;
}

base::Result<void> State::InstallUpdate(const base::Context& ctx) {
  std::optional<update::Result> res;
  {
    std::lock_guard lock(mu_);
    res = updateRes_;
    // installing_ is claimed only on the path that will actually install. Refusals for no update
    // or a managed install then leave it clear.
    if (res && res->Newer && !Managed) {
      // A second installer over a running one would race for the same package and installation.
      if (installing_) return base::Fail("an update is already being installed");
      installing_ = true;
    }
  }
  if (!res || !res->Newer) return base::Fail("no update available");
  if (Managed) return base::Fail(std::string(kManagedRefusal));

  base::Result<void> outcome;
  auto downloaded = Updates.Download ? Updates.Download(ctx, res->DownloadURL)
                                     : update::Download(ctx, nullptr, res->DownloadURL, DataDir / "updates", {});
  if (!downloaded) {
    outcome = std::unexpected(downloaded.error());
  } else {
    // Without an injected installer, the package's signature is checked against the maker's root
    // certificate.
    outcome = Updates.Install ? Updates.Install(*downloaded) : update::Install(*downloaded, {.Signer = {.RootsPEM = std::string(kMakerRootPEM)}});
  }
  {
    std::lock_guard lock(mu_);
    // Cleared whether the download or the install failed or succeeded, so a later call may try
    // again.
    installing_ = false;
  }
  if (!outcome) {
    logger().Warn("update not installed; opening the download", {{"error", outcome.error().Message()}});
    // On failure the download URL is opened so the user can install by hand. An error from opening
    // it is ignored.
    if (App != nullptr) (void)App->OpenURL(res->DownloadURL);
    return outcome;
  }
  const sablekit::log::Logger log = logger();
  sablekit::remotelog::Notice(&log, "update installed", {{"from", Version}, {"to", res->Latest}});
  return {};
}

// One pass over the installed legacy products. Those not removed stay listed. note ends up holding
// the last problem of this pass, and it is empty when every removal succeeded, which clears the
// previous pass's note.
void State::legacyPass(bool& pending) {
  std::vector<LegacyProduct> listed;
  std::string note;
  if (Legacy.Installed) {
    if (auto r = Legacy.Installed(); r) {
      listed = std::move(*r);
    } else {
      note = "Could not list the old agents: " + r.error().Message();
    }
  }
  std::vector<LegacyProduct> stayed;
  for (const auto& p : listed) {
    // With no remover set, every listed product stays.
    if (!Legacy.Remove) {
      stayed.push_back(p);
      continue;
    }
    auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kRemoveLimit);
    auto r = Legacy.Remove(ctx, p);
    cancel();
    if (r) {
      const sablekit::log::Logger log = logger();
      sablekit::remotelog::Notice(&log, "removed a legacy agent", {{"name", p.Name}, {"version", p.Version}});
      if (Agent != nullptr) Agent->Count("agent_legacy_removed_count");
    } else if (r.error().Is(ErrRemoteDesktopOpen())) {
      pending = true;
      note = std::string(kRemoteDesktopWait);
      stayed.push_back(p);
    } else {
      logger().Warn("could not remove a legacy agent", {{"name", p.Name}, {"error", r.error().Message()}});
      if (Agent != nullptr) Agent->Count("agent_legacy_remove_failed_count");
      note = r.error().Message();
      stayed.push_back(p);
    }
  }
  {
    std::lock_guard lock(mu_);
    // After the first pass legacy_ is always set, even if only to an empty list.
    legacy_ = std::move(stayed);
    legacyNote_ = std::move(note);
  }
  Changed();
}

// legacyRunning_ makes a concurrent call return at once. Passes repeat every kRemovalRetry while
// some product waits for Remote Desktop, and they stop when the state is stopped.
void State::RemoveLegacy() {
  {
    std::lock_guard lock(mu_);
    if (legacyRunning_) return;
    legacyRunning_ = true;
  }
  for (;;) {
    bool pending = false;
    legacyPass(pending);
    if (!pending || life_.first.Done()) break;
    if (Pause) {
      Pause(kRemovalRetry);
    } else if (!clock().Sleep(life_.first, kRemovalRetry)) {
      break;
    }
  }
  std::lock_guard lock(mu_);
  legacyRunning_ = false;
}

bool State::CopyLogs() {
  if (App == nullptr) return false;
  // With no logs, an empty report is copied. The result is true only when the clipboard accepted
  // the text.
  return App->SetClipboardText(Logs != nullptr ? Logs->Report() : std::string()).has_value();
}

// The same tray item checks until a newer version is known and installs after that. Either way it
// runs on a Go thread, so the click returns at once.
void State::trayUpdate() {
  std::optional<update::Result> res = LastUpdate();
  if (res && res->Newer) {
    Go([this](const base::Context& ctx) { (void)InstallUpdate(ctx); });
  } else {
    Go([this](const base::Context& ctx) { (void)CheckForUpdate(ctx); });
  }
}

base::Result<void> State::BuildTray() {
  if (App == nullptr) return base::Fail("no application");
  // A second call returns success without building another tray.
  if (std::lock_guard lock(trayMu_); tray_ != nullptr) return {};
  auto icon = appicon::PNG(32);
  if (!icon) return std::unexpected(icon.error());
  // Eleven items. Indices 4 and 9 are separators, which have no TrayItem name. The four
  // informational rows are disabled, and Changed later fills in their real text.
  std::vector<shell::MenuItem> menu(11);
  menu[kTitleItem] = {.Label = "Quillpost v" + Version + (Beta ? " (beta)" : ""), .Enabled = false};
  menu[kUserItem] = {.Label = "Not signed in", .Enabled = false};
  menu[kRemoteItem] = {.Label = "Remote Desktop: not paired", .Enabled = false};
  menu[kBrowserItem] = {.Label = "Browsers: not paired", .Enabled = false};
  menu[4] = {.Separator = true};
  menu[kSettingsItem] = {.Label = "Settings\u2026", .OnClick = [this] { ShowSettings(); }};
  menu[kOpenItem] = {.Label = "Open in browser", .OnClick = [this] { (void)OpenVantorium(); }};
  menu[kUpdateItem] = {.Label = "Check for Updates", .OnClick = [this] { trayUpdate(); }};
  menu[kIssueItem] = {.Label = "Report an Issue\u2026", .OnClick = [this] { ShowTab("issue"); }};
  menu[9] = {.Separator = true};
  menu[kQuitItem] = {.Label = "Quit", .OnClick = [this] { App->Quit(); }};
  auto tray = App->NewTray({.ID = "quillpost", .Tooltip = "Quillpost", .IconPNG = std::move(*icon), .Menu = menu});
  if (!tray) return std::unexpected(tray.error());
  {
    std::lock_guard lock(trayMu_);
    tray_ = *tray;
  }
  Changed();
  return {};
}

// A signed-in user's base URL wins, then the test host for beta builds, then the production API
// host.
std::string State::DefaultAPIHost() const {
  const agent::User user = Agent != nullptr ? Agent->User() : agent::User{};
  if (!user.BaseURL.empty() && !user.Email.empty()) return sablekit::pairing::HostOf(user.BaseURL);
  if (Beta) return std::string(kTestWebAppHost);
  return sablekit::pairing::HostOf(kProductionAPIOrigin);
}

base::Result<void> State::OpenVantorium() {
  if (App == nullptr) return base::Fail("no application");
  const agent::User user = Agent != nullptr ? Agent->User() : agent::User{};
  // Counts as signed in only with a session and a known base URL. Otherwise the production origin
  // is opened.
  const bool signedIn = Agent != nullptr && Agent->Session().has_value() && !user.BaseURL.empty();
  return App->OpenURL(signedIn ? user.BaseURL : std::string(kProductionAPIOrigin));
}

// These getters return copies taken under mu_, so callers never hold references into guarded
// state.
std::optional<update::Result> State::LastUpdate() const {
  std::lock_guard lock(mu_);
  return updateRes_;
}

std::string State::LastUpdateError() const {
  std::lock_guard lock(mu_);
  return updateErr_;
}

std::optional<std::vector<LegacyProduct>> State::LegacyList() const {
  std::lock_guard lock(mu_);
  return legacy_;
}

std::string State::LegacyNote() const {
  std::lock_guard lock(mu_);
  return legacyNote_;
}

}  // namespace quillpost::app
