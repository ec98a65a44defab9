// The GTK 3 shell. GTK is single-threaded: every widget is touched on the thread that runs the
// loop, and calls from other threads are posted to it with g_idle_add. Bound methods run on a
// small pool of worker threads so a slow method never freezes the window.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sablekit/base/files.h"
#include "src/shell/desktop.h"
#include "src/shell/shell.h"

namespace quillpost::shell {

namespace {

namespace fs = std::filesystem;

// The page is served from this scheme; the window's URL "/" is kScheme + "://app/".
constexpr const char* kScheme = "quillpost";
constexpr const char* kHandler = "qp";
constexpr int kMethodThreads = 4;
constexpr auto kClipboardWait = std::chrono::seconds(2);

// Runs fn on the GTK loop's thread, in order with other posted work.
void post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A fixed set of threads for bound methods; submitting never blocks the UI thread.
class MethodPool {
 public:
  MethodPool() {
    for (int i = 0; i < kMethodThreads; ++i) {
      threads_.emplace_back([this](std::stop_token st) { loop(st); });
    }
  }
  ~MethodPool() { End(); }
  // Submits work; false once the pool has ended.
  bool Submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      work_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }
  // Drops the work not yet started, waits for the running work and ends the threads.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      work_.clear();
    }
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void loop(std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return !work_.empty(); });
        if (work_.empty()) return;
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> work_;  // guarded by mu_
  bool ended_ = false;                      // guarded by mu_
  std::vector<std::jthread> threads_;
};

std::string pageURL(const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  return std::string(kScheme) + "://app" + p;
}

class GtkShell;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell& shell, const WindowOptions& options);
  ~GtkWindowImpl() override;

  void Show() override {
    post([this] {
      gtk_widget_show_all(window_);
      visible_ = true;
    });
  }
  void Hide() override {
    post([this] {
      gtk_widget_hide(window_);
      visible_ = false;
    });
  }
  void Focus() override {
    post([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  bool Visible() const override { return visible_; }
  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lock(mu_);
    closing_ = std::move(hook);
  }

  void Snapshot(std::function<void(base::Result<std::string>)> done) override {
    post([this, done = std::move(done)] {
      auto* heap = new std::function<void(base::Result<std::string>)>(done);
      webkit_web_view_get_snapshot(
          view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(base::Result<std::string>)>> fn(
                static_cast<std::function<void(base::Result<std::string>)>*>(data));
            GError* err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (surface == nullptr) {
              std::string why = err != nullptr ? err->message : "snapshot failed";
              g_clear_error(&err);
              (*fn)(base::Fail("snapshot: " + why));
              return;
            }
            std::string png;
            cairo_surface_write_to_png_stream(
                surface,
                [](void* closure, const unsigned char* bytes, unsigned int len) {
                  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), len);
                  return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(surface);
            (*fn)(std::move(png));
          },
          heap);
    });
  }

  // UI thread only.
  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);

  GtkShell& shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false};
  std::mutex mu_;
  std::function<bool()> closing_;  // guarded by mu_
};

// The tray item on the desktop's status-notifier host. The tray library tells whether its item
// reached a host; when it has not within a few seconds while a host is there (the library can lose
// the race between the host's name and its own bus connection, and then never registers), the item
// is made again, under an id of its own. When no icon can be shown, the log says so.
class GtkTrayImpl final : public Tray {
 public:
  GtkTrayImpl(GtkShell& shell, const TrayOptions& options, const fs::path& iconDir);
  ~GtkTrayImpl() override;
  void SetLabel(std::size_t index, const std::string& label) override {
    post([this, index, label] {
      if (index < items_.size() && items_[index] != nullptr) gtk_menu_item_set_label(items_[index], label.c_str());
    });
  }

 private:
  struct Click {
    std::function<void()> fn;
  };
  // UI thread, all of them.
  void make();
  void check();
  void hostAnswered(bool hostExists);
  void warn(const std::string& why);
  static void onConnection(AppIndicator*, gboolean connected, gpointer self);

  std::string id_;
  std::string icon_;
  std::string tooltip_;
  std::optional<sablekit::log::Logger> log_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkMenuItem*> items_;  // UI thread; null for separators
  std::vector<std::unique_ptr<Click>> clicks_;
  bool connected_ = false;  // the item reached a host
  int made_ = 0;            // items made so far
  bool warned_ = false;
  guint checkSource_ = 0;
  GCancellable* cancel_ = g_cancellable_new();  // the host question in flight
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(AppOptions options) : options_(std::move(options)) {}
  ~GtkShell() override {
    // Method threads first, then the work they and others posted (which may touch the windows),
    // then the windows and trays themselves. The pool stays, ended: a page's call that comes
    // meanwhile is answered that the agent is stopping.
    if (pool_) pool_->End();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    windows_.clear();
    trays_.clear();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (context_ != nullptr) g_object_unref(context_);
  }

  base::Result<void> init() {
    if (!options_.WebViewDataDir.empty()) {
      if (auto r = base::MakeDirs(options_.WebViewDataDir, 0700); !r) return r;
      if (auto r = base::MakeDirs(options_.WebViewDataDir / "cache", 0700); !r) return r;
    }
    WebKitWebsiteDataManager* data =
        options_.WebViewDataDir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options_.WebViewDataDir.c_str(),
                                              "base-cache-directory", (options_.WebViewDataDir / "cache").c_str(),
                                              nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::onAsset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_signal_connect(clipboard_, "owner-change", G_CALLBACK(&GtkShell::onOwnerChange), this);
    pool_ = std::make_unique<MethodPool>();
    return {};
  }

  Window& NewWindow(const WindowOptions& options) override {
    windows_.push_back(std::make_unique<GtkWindowImpl>(*this, options));
    return *windows_.back();
  }

  base::Result<Tray*> NewTray(const TrayOptions& options) override {
    fs::path dir = options_.WebViewDataDir.empty() ? fs::temp_directory_path() / ("quillpost-tray-" + options.ID)
                                                   : options_.WebViewDataDir / "tray";
    if (auto r = base::MakeDirs(dir, 0700); !r) return std::unexpected(r.error());
    if (auto r = base::WriteFileAtomic(dir / "quillpost-tray.png", options.IconPNG, 0600); !r) {
      return std::unexpected(r.error());
    }
    trays_.push_back(std::make_unique<GtkTrayImpl>(*this, options, dir));
    return trays_.back().get();
  }

  void OnStarted(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(fn));
  }
  void OnLaunchedWithURL(std::function<void(const std::string&)> fn) override {
    std::lock_guard lock(mu_);
    launched_.push_back(std::move(fn));
  }

  base::Result<void> Run() override {
    post([this] {
      std::vector<std::function<void()>> started;
      std::vector<std::function<void(const std::string&)>> launched;
      {
        std::lock_guard lock(mu_);
        started = started_;
        launched = launched_;
      }
      for (auto& fn : started) fn();
      for (const auto& url : SchemeLaunches(options_.Args, options_.URLScheme)) {
        for (auto& fn : launched) fn(url);
      }
    });
    if (quit_) return {};
    gtk_main();
    return {};
  }

  void Quit() override {
    quit_ = true;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void SecondInstance(std::vector<std::string> args) override {
    if (!options_.OnSecondInstance) return;
    post([this, args = std::move(args)] { options_.OnSecondInstance(args); });
  }

  void Emit(const std::string& name, const base::OrderedJson& data) override {
    const std::string script = "window.__qpEmit && window.__qpEmit(" + base::OrderedJson(name).dump() + ", " +
                               data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    post([this, script] {
      for (auto& w : windows_) w->evaluate(script);
    });
  }

  base::Result<void> OpenURL(const std::string& url) override { return OpenWith(options_.BrowserCommand, url); }

  std::optional<std::string> ClipboardText(const base::Context& ctx) override {
    if (std::this_thread::get_id() == uiThread_) {
      // On the UI thread a posted request could only run after this call returned.
      gchar* text = gtk_clipboard_wait_for_text(clipboard_);
      if (text == nullptr) return std::nullopt;
      std::string out(text);
      g_free(text);
      return out;
    }
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;                // guarded by mu
      std::optional<std::string> text;  // guarded by mu
    };
    auto slot = std::make_shared<Slot>();
    post([this, slot] {
      auto* keep = new std::shared_ptr<Slot>(slot);
      gtk_clipboard_request_text(
          clipboard_,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* s = static_cast<std::shared_ptr<Slot>*>(data);
            {
              std::lock_guard lock((*s)->mu);
              if (text != nullptr) (*s)->text = text;
              (*s)->done = true;
            }
            (*s)->cv.notify_all();
            delete s;
          },
          keep);
    });
    auto cancel = ctx.OnDone([slot] { slot->cv.notify_all(); });
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, kClipboardWait, [&] { return slot->done || ctx.Done(); });
    return slot->text;
  }

  base::Result<void> SetClipboardText(const std::string& text) override {
    post([this, text] {
      gtk_clipboard_set_text(clipboard_, text.data(), static_cast<gint>(text.size()));
      gtk_clipboard_store(clipboard_);
    });
    return {};
  }

  std::uint64_t ClipboardChangeCount() const override { return clipboardCount_.load(); }
  void OnClipboardChange(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    clipboardChanged_.push_back(std::move(fn));
  }

  base::Result<bool> LoginItem(const std::string& id) override { return LoginItemOn(autostartDir(), id); }
  base::Result<void> SetLoginItem(const std::string& id, bool on, const std::vector<std::string>& args) override {
    return shell::SetLoginItem(autostartDir(), id, options_.Name, executable(), args, on);
  }

  // A page's call, on the UI thread: the method runs on a worker and the reply is posted back.
  void call(JSCValue* message, WebKitScriptMessageReply* reply) {
    char* raw = jsc_value_to_string(message);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answer = [js, reply](const std::string& text) {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    bool submitted = pool_->Submit([this, text = std::move(text), answer] {
      std::string result = invoke(text);
      post([answer, result] { answer(result); });
    });
    if (!submitted) {
      base::OrderedJson out;
      out["error"] = std::string(kCallsEnded);
      answer(out.dump());
    }
  }

  void EndCalls() override { pool_->End(); }

  WebKitWebContext* context() const { return context_; }
  const AppOptions& options() const { return options_; }

 private:
  // {"name": …, "args": […]} → {"ok": result} or {"error": text}.
  std::string invoke(const std::string& text) {
    base::OrderedJson out;
    base::Json req = base::Json::parse(text, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("name") || !req["name"].is_string()) {
      out["error"] = "malformed call";
      return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const std::string name = req["name"].get<std::string>();
    base::Json args = req.contains("args") && req["args"].is_array() ? req["args"] : base::Json::array();
    auto it = options_.Methods.find(name);
    if (it == options_.Methods.end()) {
      out["error"] = "unknown method " + name;
    } else if (auto r = it->second(args); r) {
      out["ok"] = std::move(*r);
    } else {
      out["error"] = r.error().Message();
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  fs::path autostartDir() const {
    return options_.AutostartDir.empty() ? DefaultAutostartDir() : options_.AutostartDir;
  }
  fs::path executable() const {
    if (!options_.Executable.empty()) return options_.Executable;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : exe;
  }

  static void onAsset(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    Asset a = shell->options_.Assets ? shell->options_.Assets(path != nullptr ? path : "/")
                                     : Asset{404, "text/plain; charset=utf-8", "not found"};
    GBytes* bytes = g_bytes_new(a.Body.data(), a.Body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.Body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.Status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.ContentType.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->clipboardCount_.fetch_add(1);
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(shell->mu_);
      fns = shell->clipboardChanged_;
    }
    for (auto& fn : fns) fn();
  }

  AppOptions options_;
  const std::thread::id uiThread_ = std::this_thread::get_id();  // the thread that initialised GTK
  WebKitWebContext* context_ = nullptr;
  GtkClipboard* clipboard_ = nullptr;
  std::unique_ptr<MethodPool> pool_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;  // UI thread
  std::vector<std::unique_ptr<GtkTrayImpl>> trays_;      // UI thread
  std::atomic<bool> quit_{false};
  std::atomic<std::uint64_t> clipboardCount_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> started_;                     // guarded by mu_
  std::vector<std::function<void(const std::string&)>> launched_;  // guarded by mu_
  std::vector<std::function<void()>> clipboardChanged_;            // guarded by mu_
};

GtkWindowImpl::GtkWindowImpl(GtkShell& shell, const WindowOptions& options) : shell_(shell) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), options.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.Width, options.Height);
  gtk_window_set_role(GTK_WINDOW(window_), options.Name.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(&GtkWindowImpl::onMessage), this);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context(), "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::onDelete), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::onPolicy), this);
  webkit_web_view_load_uri(view_, pageURL(options.URL).c_str());
  if (!options.Hidden) {
    gtk_widget_show_all(window_);
    visible_ = true;
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

gboolean GtkWindowImpl::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  std::function<bool()> hook;
  {
    std::lock_guard lock(w->mu_);
    hook = w->closing_;
  }
  // Closing only ever hides: the page keeps running so events keep it current.
  if (!hook || !hook()) {
    gtk_widget_hide(w->window_);
    w->visible_ = false;
  }
  return TRUE;
}

void GtkWindowImpl::onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
  static_cast<GtkWindowImpl*>(self)->shell_.call(message, reply);
}

gboolean GtkWindowImpl::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (target.rfind(std::string(kScheme) + ":", 0) == 0) return FALSE;
  // The page never leaves the embedded files; web links go to the default browser instead.
  webkit_policy_decision_ignore(d);
  if (target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) {
    (void)static_cast<GtkWindowImpl*>(self)->shell_.OpenURL(target);
  }
  return TRUE;
}

// How long an item may take to reach the host before it is made again; doubled for each new try,
// so that a host that is only slow (a loaded machine) is given the time it needs.
constexpr guint kTrayCheckMs = 3000;
constexpr int kTrayMakes = 5;
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

GtkTrayImpl::GtkTrayImpl(GtkShell& shell, const TrayOptions& options, const fs::path& iconDir)
    : id_(options.ID),
      // The icon by its file's full path: the item then names that file to the tray host, with no
      // icon-theme search path to set up.
      icon_((iconDir / "quillpost-tray.png").string()),
      tooltip_(options.Tooltip),
      log_(shell.options().Log) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& item : options.Menu) {
    if (item.Separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      items_.push_back(nullptr);
      continue;
    }
    GtkWidget* w = gtk_menu_item_new_with_label(item.Label.c_str());
    gtk_widget_set_sensitive(w, item.Enabled ? TRUE : FALSE);
    if (item.OnClick) {
      clicks_.push_back(std::make_unique<Click>(Click{item.OnClick}));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<Click*>(data)->fn(); }),
                       clicks_.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    items_.push_back(GTK_MENU_ITEM(w));
  }
  gtk_widget_show_all(menu_);
  make();
}

void GtkTrayImpl::make() {
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  connected_ = false;
  ++made_;
  // An item that lost the race is never freed: the library keeps a reference for the host proxy it
  // failed to make, so its objects stay exported at the paths named after the id, and an item made
  // again under the same id cannot export its own and never registers. Each new try has an id of
  // its own; the lost item stays passive.
  const std::string id = made_ == 1 ? id_ : id_ + "-" + std::to_string(made_);
  indicator_ = app_indicator_new(id.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&GtkTrayImpl::onConnection), this);
  app_indicator_set_icon_full(indicator_, icon_.c_str(), tooltip_.c_str());
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  checkSource_ = g_timeout_add(
      kTrayCheckMs << (made_ - 1),
      [](gpointer self) -> gboolean {
        auto* tray = static_cast<GtkTrayImpl*>(self);
        tray->checkSource_ = 0;
        tray->check();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkTrayImpl::onConnection(AppIndicator*, gboolean connected, gpointer self) {
  auto* tray = static_cast<GtkTrayImpl*>(self);
  tray->connected_ = connected != FALSE;
  if (tray->connected_ && tray->made_ > 1 && tray->log_) {
    tray->log_->Info("tray icon shown", {{"tries", tray->made_}});
  }
}

// Not reached the host in time: is there one? The answers come back on the UI thread; once the
// tray goes, its cancelled questions touch nothing of it.
void GtkTrayImpl::check() {
  if (connected_) return;
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel_,
      [](GObject*, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &err);
        if (bus == nullptr) {
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          const std::string why = err != nullptr ? err->message : "?";
          g_clear_error(&err);
          if (!cancelled) static_cast<GtkTrayImpl*>(self)->warn("no session bus: " + why);
          return;
        }
        auto* tray = static_cast<GtkTrayImpl*>(self);
        g_dbus_connection_call(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kTrayHostName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, tray->cancel_,
            [](GObject* source, GAsyncResult* res, gpointer self) {
              GError* err = nullptr;
              GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
              if (r == nullptr) {
                const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                const std::string why = err != nullptr ? err->message : "?";
                g_clear_error(&err);
                if (!cancelled) static_cast<GtkTrayImpl*>(self)->warn("the session bus does not answer: " + why);
                return;
              }
              gboolean owned = FALSE;
              g_variant_get(r, "(b)", &owned);
              g_variant_unref(r);
              static_cast<GtkTrayImpl*>(self)->hostAnswered(owned != FALSE);
            },
            tray);
        g_object_unref(bus);
      },
      this);
}

void GtkTrayImpl::hostAnswered(bool hostExists) {
  if (connected_) return;
  // Without a host the library shows the item by itself once one appears.
  if (!hostExists) return warn("the desktop has no tray host (" + std::string(kTrayHostName) + ")");
  if (made_ >= kTrayMakes) return warn("the tray host did not take the item after " + std::to_string(made_) + " tries");
  make();
}

void GtkTrayImpl::warn(const std::string& why) {
  if (warned_ || !log_) return;
  warned_ = true;
  log_->Warn("no tray icon", {{"error", why}});
}

GtkTrayImpl::~GtkTrayImpl() {
  if (checkSource_ != 0) g_source_remove(checkSource_);
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  g_signal_handlers_disconnect_by_data(indicator_, this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

}  // namespace

base::Result<std::unique_ptr<Shell>> NewGtk(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto r = shell->init(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace quillpost::shell
