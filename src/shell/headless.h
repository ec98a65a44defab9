// A shell without a display, for tests and for running without a desktop: it keeps what the
// program asked of it (labels, events, opened links, clipboard) and lets a test act as the user
// (click a tray item, call a bound method as the page would, close the window, copy text).
//
// Its "UI thread" is the thread that calls Run; before Run, and for test actions, callbacks run
// on the calling thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "src/shell/shell.h"

namespace quillpost::shell {

class Headless final : public Shell {
 public:
  struct Event {
    std::string Name;
    base::OrderedJson Data;
  };

  explicit Headless(AppOptions options);
  ~Headless() override;

  Window& NewWindow(const WindowOptions& options) override;
  base::Result<Tray*> NewTray(const TrayOptions& options) override;
  void OnStarted(std::function<void()> fn) override;
  void OnLaunchedWithURL(std::function<void(const std::string&)> fn) override;
  base::Result<void> Run() override;
  void Quit() override;
  void EndCalls() override;
  void SecondInstance(std::vector<std::string> args) override;
  void Emit(const std::string& name, const base::OrderedJson& data = nullptr) override;
  base::Result<void> OpenURL(const std::string& url) override;
  std::optional<std::string> ClipboardText(const base::Context& ctx) override;
  base::Result<void> SetClipboardText(const std::string& text) override;
  std::uint64_t ClipboardChangeCount() const override;
  void OnClipboardChange(std::function<void()> fn) override;
  base::Result<bool> LoginItem(const std::string& id) override;
  base::Result<void> SetLoginItem(const std::string& id, bool on, const std::vector<std::string>& args) override;

  // Test side.
  // Calls a bound method as the page does: the result, or the error's text.
  base::Result<base::OrderedJson> Call(const std::string& name, const base::Json& args);
  std::vector<Event> Events() const;
  void ClearEvents();
  std::vector<std::string> Opened() const;
  // The tray as built: the menu with its current labels; empty before NewTray.
  std::vector<MenuItem> Menu() const;
  std::string TrayIcon() const;
  std::string TrayTooltip() const;
  // Clicks the tray item at `index` (enabled items only; false otherwise).
  bool Click(std::size_t index);
  // The user's close button; true when the window stayed open (the hook cancelled).
  bool CloseWindow();
  bool WindowVisible() const;
  int WindowFocusCount() const;
  // Another program takes the clipboard with this text (nullopt: no text).
  void Copy(std::optional<std::string> text);
  // Makes SetClipboardText and OpenURL fail from now on.
  void FailClipboard(bool fail);
  void FailBrowser(bool fail);
  const AppOptions& Options() const { return options_; }

 private:
  class HeadlessWindow;
  class HeadlessTray;

  AppOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<HeadlessWindow> window_;                         // guarded by mu_
  std::unique_ptr<HeadlessTray> tray_;                             // guarded by mu_
  std::vector<std::function<void()>> started_;                     // guarded by mu_
  std::vector<std::function<void(const std::string&)>> launched_;  // guarded by mu_
  std::vector<std::function<void()>> clipboardChanged_;            // guarded by mu_
  std::deque<std::function<void()>> posted_;                       // guarded by mu_
  bool running_ = false;                                           // guarded by mu_
  bool quit_ = false;                                              // guarded by mu_
  std::vector<Event> events_;                                      // guarded by mu_
  std::vector<std::string> opened_;                                // guarded by mu_
  std::optional<std::string> clipboard_;                           // guarded by mu_
  std::uint64_t clipboardCount_ = 0;                               // guarded by mu_
  bool failClipboard_ = false;                                     // guarded by mu_
  bool failBrowser_ = false;                                       // guarded by mu_
  bool callsEnded_ = false;                                        // guarded by mu_
  int callsRunning_ = 0;                                           // guarded by mu_
};

}  // namespace quillpost::shell
