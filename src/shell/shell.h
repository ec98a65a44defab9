// The desktop shell: one application with one settings window that shows the embedded web page,
// the page's calls into bound methods and events pushed back to it, the tray icon and its menu,
// second launches, launches through the program's URL scheme, the login item, the default
// browser and the clipboard.
//
// Every operation may be called from any thread. Implementations post work to their UI thread
// and never make a worker wait on it except where an answer is needed (clipboard text), and then
// only for a bounded time; the UI thread itself never waits on a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"

namespace quillpost::shell {

namespace base = sablekit::base;

// The error of a page's call once EndCalls ran.
inline constexpr std::string_view kCallsEnded = "Quillpost is stopping";

// A bound method: the page's arguments as a JSON array in, its result out. An error reaches the
// page as a failed call whose message is the error's text. Methods run on a worker thread.
using Method = std::function<base::Result<base::OrderedJson>(const base::Json& args)>;

// One file of the page, as the asset handler answers it.
struct Asset {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};
// Answers a request for a path ("/", "/assets/app.js"); the query is not part of the path.
using AssetHandler = std::function<Asset(const std::string& path)>;

struct AppOptions {
  std::string Name;
  std::string Description;
  // Bound methods by the name the page calls ("main.AppService.GetState").
  std::map<std::string, Method> Methods;
  AssetHandler Assets;
  std::filesystem::path WebViewDataDir;  // the web view's own storage; made owner-only
  std::string UniqueID;                  // single-instance id, also the application id
  // A second launch's arguments, on the UI thread (see Shell::SecondInstance).
  std::function<void(std::vector<std::string>)> OnSecondInstance;
  std::optional<sablekit::log::Logger> Log;
  // The command that opens a URL in the default browser; the URL is appended as one argument.
  std::vector<std::string> BrowserCommand{"xdg-open"};
  // The launch's own arguments; those with the URL scheme below become URL launches once started.
  std::vector<std::string> Args;
  std::string URLScheme;  // e.g. "vantorium-quillpost"; "" for none
  // Where XDG autostart entries live; "" for $XDG_CONFIG_HOME/autostart.
  std::filesystem::path AutostartDir;
  std::filesystem::path Executable;  // what the login item starts; "" for /proc/self/exe
};

struct WindowOptions {
  std::string Name;
  std::string Title;
  int Width = 760;
  int Height = 560;
  std::string URL = "/";
  bool Hidden = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual bool Visible() const = 0;
  // Called on the UI thread when the user closes the window; returning true cancels the close.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // The page as shown now, as PNG bytes; `done` runs on the UI thread.
  virtual void Snapshot(std::function<void(base::Result<std::string>)> done) = 0;
};

// One tray menu entry; a separator has no label.
struct MenuItem {
  std::string Label;
  bool Enabled = true;
  bool Separator = false;
  std::function<void()> OnClick;  // on the UI thread; slow work belongs in a task of its own
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Changes the label of the item at `index` in the menu given to NewTray.
  virtual void SetLabel(std::size_t index, const std::string& label) = 0;
};

struct TrayOptions {
  std::string ID;       // the status item's id
  std::string Tooltip;  // also its title
  std::string IconPNG;  // the icon as PNG bytes
  std::vector<MenuItem> Menu;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creation; before Run. The shell owns what it returns.
  virtual Window& NewWindow(const WindowOptions& options) = 0;
  virtual base::Result<Tray*> NewTray(const TrayOptions& options) = 0;

  // Application events, delivered on the UI thread: the loop has started; a launch through the
  // URL scheme (the URL as given).
  virtual void OnStarted(std::function<void()> fn) = 0;
  virtual void OnLaunchedWithURL(std::function<void(const std::string&)> fn) = 0;

  // Runs the event loop on the calling thread until Quit; an error when it cannot start.
  virtual base::Result<void> Run() = 0;
  virtual void Quit() = 0;

  // Ends the page's calls into bound methods, for the shutdown: calls made from now on fail with
  // kCallsEnded, and this waits until the running ones have returned. No bound method runs after.
  virtual void EndCalls() = 0;

  // A second launch's arguments, handed to AppOptions::OnSecondInstance on the UI thread.
  virtual void SecondInstance(std::vector<std::string> args) = 0;

  // Sends an event to the page; `data` null for none. Lost when no page is loaded.
  virtual void Emit(const std::string& name, const base::OrderedJson& data = nullptr) = 0;

  // Opens the URL with the default browser; an error when the browser cannot be started.
  virtual base::Result<void> OpenURL(const std::string& url) = 0;

  // The clipboard. Text waits for the UI thread at most until ctx ends (and 2 s at most);
  // nullopt when there is no text. ChangeCount changes whenever another owner takes the
  // clipboard; OnClipboardChange is told of it on the UI thread.
  virtual std::optional<std::string> ClipboardText(const base::Context& ctx) = 0;
  virtual base::Result<void> SetClipboardText(const std::string& text) = 0;
  virtual std::uint64_t ClipboardChangeCount() const = 0;
  virtual void OnClipboardChange(std::function<void()> fn) = 0;

  // The login item (an XDG autostart entry named after `id`).
  virtual base::Result<bool> LoginItem(const std::string& id) = 0;
  virtual base::Result<void> SetLoginItem(const std::string& id, bool on, const std::vector<std::string>& args) = 0;
};

// The GTK 3 + WebKitGTK + AppIndicator shell. Fails when no display can be opened.
base::Result<std::unique_ptr<Shell>> NewGtk(AppOptions options);

}  // namespace quillpost::shell
