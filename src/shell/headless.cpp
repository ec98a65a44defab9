/*
 * An in-memory Shell with no display: windows, the tray menu, the clipboard, emitted events and
 * opened URLs are only recorded, so a caller can drive them and read them back. One mutex, mu_,
 * guards the shell's state. One condition variable, cv_, serves two waiters: the Run loop's queue
 * of posted tasks, and EndCalls waiting for calls in flight. The window and the tray each carry
 * their own mutex, and where both locks are held mu_ is taken first. Callbacks are copied out
 * under the lock and run after it is released, so they may call back into the shell.
 */
#include "src/shell/headless.h"

#include "src/shell/desktop.h"

namespace quillpost::shell {

class Headless::HeadlessWindow final : public Window {
 public:
  // This relies on options being declared before visible, so Hidden is already moved in when
  // visible is initialised.
  explicit HeadlessWindow(WindowOptions o) : options(std::move(o)), visible(!options.Hidden) {}
  void Show() override {
    std::lock_guard lock(mu);
    visible = true;
  }
  void Hide() override {
    std::lock_guard lock(mu);
    visible = false;
  }
  // Focus only counts its calls; WindowFocusCount reads the count.
  void Focus() override {
    std::lock_guard lock(mu);
    ++focused;
  }
  bool Visible() const override {
    std::lock_guard lock(mu);
    return visible;
  }
  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lock(mu);
    closing = std::move(hook);
  }
  // done runs at once on the caller's thread, before Snapshot returns, and always with a failure.
  void Snapshot(std::function<void(base::Result<std::string>)> done) override { done(base::Fail("no display")); }

  const WindowOptions options;
  mutable std::mutex mu;
  bool visible;                   // guarded by mu
  int focused = 0;                // guarded by mu
  std::function<bool()> closing;  // guarded by mu
};

class Headless::HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayOptions o) : options(std::move(o)) {}
  // An index past the end of the menu is ignored.
  void SetLabel(std::size_t index, const std::string& label) override {
    std::lock_guard lock(mu);
    if (index < options.Menu.size()) options.Menu[index].Label = label;
  }

  mutable std::mutex mu;
  TrayOptions options;  // guarded by mu (the labels)
};

Headless::Headless(AppOptions options) : options_(std::move(options)) {}
Headless::~Headless() = default;

// Each call replaces the stored window and destroys the previous one; the tray works the same way,
// and NewTray never fails.
Window& Headless::NewWindow(const WindowOptions& options) {
  std::lock_guard lock(mu_);
  window_ = std::make_unique<HeadlessWindow>(options);
  return *window_;
}

base::Result<Tray*> Headless::NewTray(const TrayOptions& options) {
  std::lock_guard lock(mu_);
  tray_ = std::make_unique<HeadlessTray>(options);
  return tray_.get();
}

void Headless::OnStarted(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  started_.push_back(std::move(fn));
}

void Headless::OnLaunchedWithURL(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  launched_.push_back(std::move(fn));
}

// The hooks are copied under the lock, so hooks registered while they run are not called this
// time. Started hooks run first. Then every launched hook runs once for each URL that
// SchemeLaunches finds in the arguments. A second Run while one is active fails.
base::Result<void> Headless::Run() {
  std::vector<std::function<void()>> started;
  std::vector<std::function<void(const std::string&)>> launched;
  {
    std::lock_guard lock(mu_);
    if (running_) return base::Fail("the event loop already runs");
    running_ = true;
    started = started_;
    launched = launched_;
  }
  for (auto& fn : started) fn();
  for (const auto& url : SchemeLaunches(options_.Args, options_.URLScheme)) {
    for (auto& fn : launched) fn(url);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !posted_.empty(); });
    // The loop leaves only when quit_ is set and the queue is empty, so tasks queued before Quit
    // still run. The lock is dropped around each task so that it can post work or call Quit.
    if (posted_.empty()) break;
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
  // quit_ stays set, so a later Run returns as soon as its queue is empty.
  running_ = false;
  return {};
}

void Headless::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// While the loop runs and has not been told to quit, the handler is queued for the Run thread.
// Otherwise it runs at once on the caller's thread.
void Headless::SecondInstance(std::vector<std::string> args) {
  if (!options_.OnSecondInstance) return;
  std::unique_lock lock(mu_);
  if (running_ && !quit_) {
    posted_.push_back([this, args = std::move(args)] { options_.OnSecondInstance(args); });
    cv_.notify_all();
    return;
  }
  lock.unlock();
  options_.OnSecondInstance(std::move(args));
}

void Headless::Emit(const std::string& name, const base::OrderedJson& data) {
  std::lock_guard lock(mu_);
  events_.push_back({name, data});
}

base::Result<void> Headless::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  if (failBrowser_) return base::Fail("open " + url + ": no browser");
  opened_.push_back(url);
  return {};
}

std::optional<std::string> Headless::ClipboardText(const base::Context&) {
  std::lock_guard lock(mu_);
  return clipboard_;
}

base::Result<void> Headless::SetClipboardText(const std::string& text) {
  std::lock_guard lock(mu_);
  if (failClipboard_) return base::Fail("clipboard unavailable");
  clipboard_ = text;
  return {};
}

std::uint64_t Headless::ClipboardChangeCount() const {
  std::lock_guard lock(mu_);
  return clipboardCount_;
}

void Headless::OnClipboardChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  clipboardChanged_.push_back(std::move(fn));
}

// An empty AutostartDir falls back to DefaultAutostartDir.
base::Result<bool> Headless::LoginItem(const std::string& id) {
  return LoginItemOn(options_.AutostartDir.empty() ? DefaultAutostartDir() : options_.AutostartDir, id);
}

base::Result<void> Headless::SetLoginItem(const std::string& id, bool on, const std::vector<std::string>& args) {
  return shell::SetLoginItem(options_.AutostartDir.empty() ? DefaultAutostartDir() : options_.AutostartDir, id,
                             options_.Name, options_.Executable.empty() ? "/proc/self/exe" : options_.Executable, args,
                             on);
}

// An unknown name fails before the ended check. callsRunning_ brackets the handler, which runs
// unlocked so several calls can overlap. The notify wakes EndCalls.
base::Result<base::OrderedJson> Headless::Call(const std::string& name, const base::Json& args) {
  auto it = options_.Methods.find(name);
  if (it == options_.Methods.end()) return base::Fail("unknown method " + name);
  {
    std::lock_guard lock(mu_);
    if (callsEnded_) return base::Fail(std::string(kCallsEnded));
    ++callsRunning_;
  }
  auto result = it->second(args);
  {
    std::lock_guard lock(mu_);
    --callsRunning_;
  }
  cv_.notify_all();
  return result;
}

// After this, every Call fails with kCallsEnded. It blocks until running handlers return, so
// calling it from inside a handler would wait forever.
void Headless::EndCalls() {
  std::unique_lock lock(mu_);
  callsEnded_ = true;
  cv_.wait(lock, [this] { return callsRunning_ == 0; });
}

std::vector<Headless::Event> Headless::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void Headless::ClearEvents() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<std::string> Headless::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

// Returns a copy, so later SetLabel calls do not change it.
std::vector<MenuItem> Headless::Menu() const {
  std::lock_guard lock(mu_);
  if (!tray_) return {};
  std::lock_guard trayLock(tray_->mu);
  return tray_->options.Menu;
}

std::string Headless::TrayIcon() const {
  std::lock_guard lock(mu_);
  return tray_ ? tray_->options.IconPNG : "";
}

std::string Headless::TrayTooltip() const {
  std::lock_guard lock(mu_);
  return tray_ ? tray_->options.Tooltip : "";
}

// Returns false when there is no tray, the index is out of range, or the item is a separator,
// disabled or has no OnClick. For example, a disabled first entry gives false. The handler runs
// after both locks are released.
bool Headless::Click(std::size_t index) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (!tray_) return false;
    std::lock_guard trayLock(tray_->mu);
    if (index >= tray_->options.Menu.size()) return false;
    const MenuItem& item = tray_->options.Menu[index];
    if (item.Separator || !item.Enabled || !item.OnClick) return false;
    fn = item.OnClick;
  }
  fn();
  return true;
}

// A closing hook that returns true leaves the window as it is and reports its visibility. With no
// hook, or a false answer, the window is hidden and false is returned.
bool Headless::CloseWindow() {
  HeadlessWindow* w;
  {
    std::lock_guard lock(mu_);
    w = window_.get();
  }
  if (w == nullptr) return false;
  std::function<bool()> hook;
  {
    std::lock_guard lock(w->mu);
    hook = w->closing;
  }
  if (hook && hook()) return w->Visible();
  w->Hide();
  return false;
}

bool Headless::WindowVisible() const {
  std::lock_guard lock(mu_);
  return window_ && window_->Visible();
}

int Headless::WindowFocusCount() const {
  std::lock_guard lock(mu_);
  if (!window_) return 0;
  std::lock_guard wl(window_->mu);
  return window_->focused;
}

// This stands in for another program changing the clipboard, and nullopt empties it. Only this
// path advances the change count and notifies listeners; SetClipboardText just stores the text.
void Headless::Copy(std::optional<std::string> text) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    clipboard_ = std::move(text);
    ++clipboardCount_;
    fns = clipboardChanged_;
  }
  for (auto& fn : fns) fn();
}

// Only SetClipboardText checks this flag; ClipboardText and Copy are unaffected.
void Headless::FailClipboard(bool fail) {
  std::lock_guard lock(mu_);
  failClipboard_ = fail;
}

void Headless::FailBrowser(bool fail) {
  std::lock_guard lock(mu_);
  failBrowser_ = fail;
}

}  // namespace quillpost::shell
