#include "src/app/tray.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "frontend/embedded.h"
#include "sablekit/pairing/payload.h"
#include "src/app/build.h"
#include "src/app/build_info.h"
#include "src/app/launch_log.h"
#include "src/app/own_paths.h"
#include "src/app/service.h"
#include "src/app/state.h"
#include "src/app/wiring.h"
#include "src/legacy/legacy.h"
#include "src/machineupdate/machineupdate.h"
#include "src/platform/folders.h"
#include "src/remote/clipboard.h"
#include "src/shell/assets.h"
#include "src/shell/desktop.h"
#include "src/shell/headless.h"
#include "src/shell/shell.h"
#include "src/update/update.h"

namespace quillpost::app {

namespace base = sablekit::base;
namespace log = sablekit::log;
namespace pairing = sablekit::pairing;

namespace {

constexpr const char* kURLScheme = "vantorium-quillpost";
// The first try of the remembered sign-in at start.
constexpr base::Duration kRestoreLimit = std::chrono::seconds(20);

std::unique_ptr<shell::Shell> makeShell(shell::AppOptions options, const log::Logger& log) {
  auto gtk = shell::NewGtk(options);
  if (gtk) return std::move(*gtk);
  log.Warn("no desktop: running without a window or tray icon", {{"error", gtk.error()}});
  return std::make_unique<shell::Headless>(std::move(options));
}

// The shell's clipboard notifications for the pairing watcher, cut off once the watcher ends
// (the shell lives on and keeps calling).
remote::ClipboardChanges clipboardChanges(shell::Shell& app) {
  return [&app](std::function<void()> changed) -> base::Result<std::function<void()>> {
    struct Link {
      std::mutex mu;
      std::function<void()> changed;  // guarded by mu; empty once cut off
    };
    auto link = std::make_shared<Link>();
    link->changed = std::move(changed);
    app.OnClipboardChange([link] {
      std::lock_guard lock(link->mu);
      if (link->changed) link->changed();
    });
    return [link] {
      std::lock_guard lock(link->mu);
      link->changed = nullptr;
    };
  };
}

// Links of the program's scheme clicked in a browser start this program: its handler entry in the
// user's own data folder, made the scheme's default. Rewritten at every start, so a moved program
// is found again.
void registerURLHandler(const log::Logger& log) {
  auto entry = shell::InstallURLHandler(shell::DefaultApplicationsDir(), kAppID, "Quillpost", kURLScheme,
                                        platform::StartingProgram());
  if (entry) {
    if (auto r = shell::SetDefaultHandler(shell::DefaultMimeAppsList(), kURLScheme, entry->filename().string()); !r) {
      entry = std::unexpected(r.error());
    }
  }
  if (!entry) log.Warn("pairing links will not open the agent", {{"error", entry.error()}});
}

// Whether an argument is meant as a pairing link: one that pairing takes, or one whose only fault
// is its code, which pairing refuses saying so.
bool pairingLink(const std::string& arg) {
  bool badCode = false;
  return pairing::ParseLink(arg, &badCode) || badCode;
}

// What runs once the shell reports that the application started.
void started(Components& components, State& state, update::Checker& updates, shell::Shell& app,
             const std::vector<std::string>& args, const log::Logger& log) {
  components.Go([log](const base::Context&) { registerURLHandler(log); });
  components.Remote().Restore();
  components.Go([&components](const base::Context& ctx) { components.Watcher().Run(ctx); });
  // Scanned pages are sensitive: old ones go whether or not a data port ever serves them.
  components.Go([&components](const base::Context& ctx) { components.Agent().RunCachePurge(ctx); });
  for (const auto& arg : args) {
    if (pairingLink(arg)) {
      state.Go([&state, arg](const base::Context&) { state.PairLink(arg); });
    } else {
      state.LinkRefused(arg, "not a pairing link");
    }
  }
  if (state.AutoUpdate) {
    components.Go([&components, &state](const base::Context& ctx) {
      machineupdate::MarkScanning(ctx, state.DataDir / "scanning",
                                  [&components] { return components.Agent().Scanning(); });
    });
  }
  state.Go([&state](const base::Context&) { state.RemoveLegacy(); });
  components.Go([&components](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, base::RealClock(), kRestoreLimit);
    const bool settled = components.Agent().RestoreSession(ctx);
    cancel();
    // A server out of reach keeps the remembered session; it is tried again until it answers.
    if (!settled) components.Agent().RetryRestore(parent);
  });
  components.Go([&updates](const base::Context& ctx) { updates.Run(ctx); });
  components.Go([&components, &app](const base::Context& ctx) {
    auto board = remote::NewPasteboard([&app, ctx] { return app.ClipboardText(ctx); }, clipboardChanges(app));
    remote::Watch(ctx, *board, base::Duration::zero(),
                  [&components](const pairing::Payload& p) { components.Remote().Offer(p); });
  });
}

// A second launch pairs through its first pairing link; without one it shows the settings.
void secondLaunch(State& state, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (pairingLink(arg)) {
      state.Go([&state, arg](const base::Context&) { state.PairLink(arg); });
      return;
    }
    state.LinkRefused(arg, "not a pairing link");
  }
  state.ShowSettings();
}

}  // namespace

int RunTray(const Tray& tray) {
  const log::Logger& log = tray.log;
  // The components' browser opener is the shell, made after them.
  std::atomic<shell::Shell*> browser = nullptr;
  Components components({
      .log = log,
      .logs = tray.logs,
      .telemetry = tray.telemetry,
      .options = tray.options,
      .settings = tray.settings,
      .dirs = tray.dirs,
      .beta = BetaBuild(),
      .autoUpdate = tray.autoUpdate,
      .openURL = [&browser](const std::string& url) -> base::Result<void> {
        shell::Shell* app = browser.load();
        if (app == nullptr) return base::Fail("no browser can be opened yet");
        return app->OpenURL(url);
      },
  });

  State state;
  state.DataDir = tray.dirs.data;
  state.Version = std::string(kVersion);
  state.Beta = BetaBuild();
  state.Agent = &components.Agent();
  state.API = &components.API();
  state.Remote = &components.Remote();
  state.Origins = &components.Origins();
  state.Config = &tray.settings;
  state.Logs = &tray.logs;
  state.Managed = tray.managed;
  state.AutoUpdate = tray.autoUpdate;
  state.UpdateBase = EndpointsFor(state.Beta).updateBase;
  state.Log = log;
  state.Legacy = {
      .Installed = []() -> base::Result<std::vector<LegacyProduct>> {
        legacy::Listed listed = legacy::Installed();
        if (listed.Err && listed.Products.empty()) return base::Fail(*listed.Err);
        return listed.Products;
      },
      .Remove = [](const base::Context& ctx, const LegacyProduct& p) { return legacy::Remove(ctx, p); },
  };
  components.Remote().OnChange = [&state](const remote::Status&) { state.Changed(); };
  components.OnSessionChange = [&state] { state.Changed(); };

  AppService service(state);
  // The one periodic update check; its first check is the start's.
  update::Checker updates;
  updates.Base = state.UpdateBase;
  updates.Current = state.Version;
  updates.OnChecked = [&state](const update::Checked& checked) { (void)state.UpdateChecked(checked); };

  // A stop signal that came while the components were made: no shell starts.
  if (const int sig = tray.signals.TryWait(); sig != 0) {
    log.Info("stopping", {{"signal", platform::SignalName(sig)}});
    tray.instance.Close();
    service.Stop();
    state.Stop();
    components.Stop();
    return 0;
  }

  shell::AppOptions options{
      .Name = "Quillpost",
      .Description = "Connects web pages to your document scanner",
      .Methods = service.Methods(),
      .Assets = shell::ServeTree(ui::Files(), "ui"),
      .WebViewDataDir = tray.dirs.data / "webview",
      .UniqueID = std::string(kAppID),
      .OnSecondInstance = [&state](std::vector<std::string> args) { secondLaunch(state, args); },
      .Log = tray.logs.ShellLogger(),
      // The launch's own links are paired by the started handler; handing them to the shell too
      // would claim each code twice.
      .URLScheme = kURLScheme,
      .Executable = platform::StartingProgram(),
  };
  // Declared last of what the loop's events and page calls reach, so it goes first.
  std::unique_ptr<shell::Shell> app = tray.shell ? tray.shell(std::move(options)) : makeShell(std::move(options), log);
  browser = app.get();
  state.App = app.get();
  shell::Window& window = app->NewWindow({.Name = "settings", .Title = "Quillpost"});
  // Closing the window only hides it: the agent keeps running in the tray.
  window.OnClosing([&window] {
    window.Hide();
    return true;
  });
  state.Window = &window;
  if (auto r = state.BuildTray(); !r) log.Warn("no tray icon", {{"error", r.error()}});

  app->OnLaunchedWithURL(
      [&state](const std::string& url) { state.Go([&state, url](const base::Context&) { state.PairLink(url); }); });
  tray.instance.Serve(
      [log, &app](std::vector<std::string> args) {
        log.Info("second launch", LaunchAttrs(args));
        app->SecondInstance(std::move(args));
      },
      [log](const base::Error& why) {
        log.Warn("second launch refused", {{"reason", why}});
      });
  if (!tray.options.positionals.empty()) log.Info("first launch", LaunchAttrs(tray.options.positionals));

  std::jthread stopper;
  app->OnStarted([&] {
    // A stop signal that came while the shell started: nothing more starts.
    if (const int sig = tray.signals.TryWait(); sig != 0) {
      log.Info("stopping", {{"signal", platform::SignalName(sig)}});
      app->Quit();
      return;
    }
    // From here a stop signal quits the loop (one that comes meanwhile is kept for the wait).
    stopper = std::jthread([&] {
      if (int sig = tray.signals.Wait(); sig != 0) {
        log.Info("stopping", {{"signal", platform::SignalName(sig)}});
        // Before the loop ends: no page of a running scan goes out once the stop is asked for.
        components.EndScans();
        app->Quit();
      }
    });
    log.Info("agent running", {{"version", kVersion},
                               {"scanner", tray.options.fakeScanner.empty() ? "device" : "folder"},
                               {"folder", tray.options.fakeScanner},
                               {"settings", tray.settings.Path().string()}});
    started(components, state, updates, *app, tray.options.positionals, log);
  });

  if (auto r = app->Run(); !r) log.Error("app stopped", {{"error", r.error()}});
  tray.signals.Release();
  if (stopper.joinable()) stopper.join();

  // Each step ends what could call into the ones after it, so nothing runs on a stopped or
  // destroyed object: second launches; the page's calls (their contexts end, later ones are
  // refused, the running ones are waited for); the state's tasks; then the components in their
  // own order. What is destroyed afterwards is called by nothing.
  components.EndScans();
  tray.instance.Close();
  service.Stop();
  app->EndCalls();
  state.Stop();
  components.Stop();
  return 0;
}

}  // namespace quillpost::app
