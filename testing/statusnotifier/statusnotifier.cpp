/*
 * Starts the desktop fixtures a tray test needs and acts as the tray host's watcher on the private
 * bus. dbus-daemon and Xvfb are found on PATH and spawned by startReading, which gives them
 * descriptor 3 and takes the first line they write there: the bus address or the display number.
 * Each pid is then held by a Child, so the program is stopped when its owner goes. FakeWatcher
 * opens the test's client connection on the calling thread, then serves the watcher object from a
 * thread with a main context of its own. Registrations land in Shared, where WaitForItem waits on
 * its condition variable, and Property, Menu and Click query items over the client connection.
 */
#include "testing/statusnotifier/statusnotifier.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

// The parent's environment, passed as it is to each spawned program.
extern char** environ;

namespace qp_testing {

namespace {

// Tries each PATH entry in order for an executable `name`, using /usr/bin:/bin when PATH is unset,
// and returns "" when none matches. Empty entries are skipped by the end > start test, so
// "/usr/bin::/bin" tries two directories. The loop runs while start <= size so that the entry
// after the last colon is tried; a trailing colon makes start size+1 and ends it.
std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts argv with the write end of a pipe as descriptor 3 and reads its first line (bounded).
std::optional<std::pair<pid_t, std::string>> startReading(std::vector<std::string> argv, std::string* why) {
  // The write end becomes the child's descriptor 3, and the parent closes its own copy right after
  // spawning. The read below therefore sees end-of-file once the child exits or closes it, instead
  // of blocking for good.
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe failed";
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // The child's standard output and error go to /dev/null, so its messages do not mix with the
  // test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is taken as a full path because posix_spawn does not search PATH, which is why callers
  // pass findProgram's result.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *why = "cannot start " + argv[0];
    return std::nullopt;
  }
  // Reads one byte at a time up to the first newline, at most 4096 bytes, so nothing past the
  // first line is consumed. A child that exits or closes descriptor 3 without writing ends the
  // loop with an empty line.
  std::string line;
  char c;
  while (line.size() < 4096 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (line.empty()) {
    // A temporary Child stops and reaps the silent program as it leaves this block, so no process
    // is left behind.
    Child stop(pid);
    *why = argv[0] + " reported nothing";
    return std::nullopt;
  }
  return std::make_pair(pid, line);
}

// A D-Bus call's limit: it only catches a hung peer. The agent's loop may be busy for seconds on a
// loaded machine (a page loading under the sanitizers).
constexpr int kCallLimitMs = 60000;

// The well-known name that tray items look up and call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// How long WaitForItem waits for a registration before it announces the watcher again.
constexpr auto kReannounce = std::chrono::seconds(5);

// Introspection data parsed on the watcher thread; its one interface is registered at
// /StatusNotifierWatcher with the vtable built there.
constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// A pid of zero or less, from default construction or a move, means no child is owned. Otherwise
// the child gets SIGTERM and is then waited for, which blocks until it exits and reaps it so it
// does not linger as a zombie.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Writes a session-bus config into the object's own temporary directory. It has the daemon listen
// on a unix socket in that directory, use EXTERNAL authentication, and apply a default policy that
// lets any connection own any name and send anywhere, so the watcher can take its name.
std::unique_ptr<PrivateBus> PrivateBus::Start(std::string* why) {
  const std::string daemon = findProgram("dbus-daemon");
  if (daemon.empty()) {
    *why = "dbus-daemon is not installed";
    return nullptr;
  }
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
  const auto config = bus->dir_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << bus->dir_.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon as the spawned process, so the pid held below is the daemon itself.
  // --print-address=3 makes it write its address as the first line on the pipe.
  auto started =
      startReading({daemon, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"}, why);
  if (!started) return nullptr;
  // Move assignment swaps pids, so the temporary Child ends up with daemon_'s former -1 and its
  // destructor does nothing.
  bus->daemon_ = Child(started->first);
  bus->address_ = started->second;
  return bus;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::Start(std::string* why) {
  const std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) {
    *why = "Xvfb is not installed";
    return nullptr;
  }
  // -displayfd 3 lets Xvfb choose a free display number and write it to the pipe; a line "99"
  // becomes the display ":99".
  auto started = startReading({xvfb, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, why);
  if (!started) return nullptr;
  auto d = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  d->server_ = Child(started->first);
  d->display_ = ":" + started->second;
  return d;
}

// State used both by the watcher thread (the vtable and the monitor filter) and by the test's
// thread. items and cv let WaitForItem wake on a registration, nameTaken records that the name was
// requested, and server is the connection the filter uses to take the name. It is owned by a
// shared_ptr and handed to GDBus as raw user data.
struct FakeWatcher::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;  // guarded by mu
  // Atomic because the monitor filter can run on GDBus's worker thread while NameTaken reads the
  // flag from the test's thread.
  std::atomic<bool> nameTaken{false};
  GDBusConnection* server = nullptr;  // set before the monitor sees anything
};

namespace {

// The request's outcome is not checked; nameTaken is set by the caller beforehand, not on success.
void requestName(GDBusConnection* conn) {
  // No reply wanted: the caller may be the bus's worker thread, which must not wait.
  g_dbus_connection_call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", kWatcherName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

// On the monitor's connection: the first question for the watcher's owner takes the name. The
// method calls it sees are copies of others' and are kept from the connection, which would answer
// them, and a monitor that sends anything is cut off. Everything else goes on: among it the reply
// to BecomeMonitor itself, which the call waits for.
GDBusMessage* onMonitored(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // Outgoing messages and everything other than method calls pass through untouched, which lets
  // the BecomeMonitor reply reach the call waiting for it.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto* shared = static_cast<FakeWatcher::Shared*>(data);
  // Only a GetNameOwner whose single string argument is the watcher's name counts. A body of
  // another type leaves name null, which g_strcmp0 treats as unequal.
  if (g_strcmp0(g_dbus_message_get_member(message), "GetNameOwner") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    const gchar* name = nullptr;
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &name);
    // exchange(true) returns the previous value, so only the first matching query sends
    // RequestName and later ones have no further effect.
    if (g_strcmp0(name, kWatcherName) == 0 && !shared->nameTaken.exchange(true)) requestName(shared->server);
  }
  // Every incoming method call is dropped here, including those about other names, after the
  // filter's reference is released.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

// Uses the default Options: the name is taken at once and announced again while WaitForItem waits.
std::unique_ptr<FakeWatcher> FakeWatcher::Start(const std::string& address, std::string* why) {
  return Start(address, why, Options{});
}

bool FakeWatcher::NameTaken() const { return shared_->nameTaken.load(); }

// Opens the test's client connection on this thread, then starts the watcher thread. It blocks
// until that thread has set up the server connection, the exported object and the name, or has
// failed. A returned watcher therefore already serves requests. On failure, returning nullptr
// destroys the object, and its destructor joins the thread.
std::unique_ptr<FakeWatcher> FakeWatcher::Start(const std::string& address, std::string* why, Options options) {
  auto w = std::unique_ptr<FakeWatcher>(new FakeWatcher());
  w->options_ = options;
  w->shared_ = std::make_shared<Shared>();
  GError* err = nullptr;
  // These flags authenticate and register with the bus, so each connection gets a unique name. The
  // same flags are reused for the server and monitor connections.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  w->client_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (w->client_ == nullptr) {
    *why = std::string("bus: ") + (err != nullptr ? err->message : "?");
    g_clear_error(&err);
    return nullptr;
  }
  // These locals live on Start's stack and are captured by reference. The thread touches them only
  // until it sets ready, and Start returns only after it has seen ready.
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool ready = false;
  std::string failure;
  FakeWatcher* self = w.get();
  w->thread_ = std::jthread([self, address, flags, &readyMu, &readyCv, &ready, &failure] {
    // A fresh context is made thread-default before the connections are created. Their method
    // calls and signals are then dispatched by the loop this thread runs, not by the global
    // default context.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* e = nullptr;
    self->server_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
    // Static so that its address stays valid for as long as the object is registered. The lambdas
    // capture nothing and reach Shared through the user data.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          auto* shared = static_cast<Shared*>(data);
          // Only RegisterStatusNotifierItem records anything; any other method, such as
          // RegisterStatusNotifierHost, just gets an empty reply.
          if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // The item is keyed by the caller's unique name. The argument is used as the path only
            // when it begins with '/'; otherwise the item is assumed to be at /StatusNotifierItem.
            // For example, sender ":1.7" passing ":1.7" gives the path "/StatusNotifierItem".
            Item item{sender, service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem"};
            {
              std::lock_guard lock(shared->mu);
              // A repeated registration is appended again, not merged; WaitForItem always returns
              // the first entry.
              shared->items.push_back(item);
            }
            shared->cv.notify_all();
            // The broadcast signal carries the bus name and path joined together, for example
            // ":1.7/StatusNotifierItem".
            std::string full = item.Bus + item.Path;
            g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
          }
          // Every method call gets an empty reply, so callers are not left waiting.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer data) -> GVariant* {
          auto* shared = static_cast<Shared*>(data);
          // Host registration always reads as true and the version as 0. Any other property name
          // falls through to the list of registered items, read under mu.
          if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lock(shared->mu);
          for (const auto& i : shared->items) g_variant_builder_add(&b, "s", (i.Bus + i.Path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    guint reg = 0;
    // Without a server connection nothing is registered and no name is taken; the connection error
    // in e becomes the failure below.
    if (self->server_ != nullptr) {
      reg = g_dbus_connection_register_object(self->server_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                              self->shared_.get(), nullptr, &e);
      // Set before the monitor exists, so the filter never sees a null server.
      self->shared_->server = self->server_;
      if (self->options_.whenAsked) {
        // A monitor of its own sees who asks for the name's owner.
        self->monitor_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e);
        if (self->monitor_ != nullptr) {
          g_dbus_connection_add_filter(self->monitor_, onMonitored, self->shared_.get(), nullptr);
          // The match rule narrows the monitor to GetNameOwner calls about the watcher's name.
          // BecomeMonitor then turns this connection into one that only receives.
          const std::string rule = std::string("type='method_call',interface='org.freedesktop.DBus',member='GetNameOwner',arg0='") +
                                   kWatcherName + "'";
          const gchar* rules[] = {rule.c_str(), nullptr};
          // This is a synchronous call whose reply the filter lets through; any error lands in e
          // and makes Start fail.
          GVariant* r = g_dbus_connection_call_sync(self->monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                    g_variant_new("(^asu)", rules, 0u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &e);
          if (r != nullptr) g_variant_unref(r);
        }
      } else if (e == nullptr) {
        GVariant* r = g_dbus_connection_call_sync(self->server_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &e);
        if (r != nullptr) g_variant_unref(r);
        self->shared_->nameTaken = true;
      }
    }
    // Created before ready is signalled, so the destructor can always find it to quit.
    self->loop_ = g_main_loop_new(ctx, FALSE);
    // Start's locals are gone once it has seen `ready`: what this thread needs is decided before.
    const bool serving = self->server_ != nullptr && reg != 0 && e == nullptr;
    {
      std::lock_guard lock(readyMu);
      if (!serving) failure = e != nullptr ? e->message : "no connection";
      ready = true;
    }
    readyCv.notify_all();
    g_clear_error(&e);
    // Runs until the destructor's quit; a thread that is not serving goes straight to cleanup.
    if (serving) g_main_loop_run(self->loop_);
    // Cleanup runs on this thread with its context still pushed, so the server connection is
    // closed by the thread that served it.
    if (reg != 0) g_dbus_connection_unregister_object(self->server_, reg);
    if (self->server_ != nullptr) {
      g_dbus_connection_close_sync(self->server_, nullptr, nullptr);
      g_object_unref(self->server_);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  std::unique_lock lock(readyMu);
  // Waiting on the predicate means a notify that comes before this wait is not missed.
  readyCv.wait(lock, [&] { return ready; });
  // failure is set only when the thread is not serving; that thread then ends on its own.
  if (!failure.empty()) {
    *why = "watcher: " + failure;
    lock.unlock();
    return nullptr;
  }
  return w;
}

FakeWatcher::~FakeWatcher() {
  // The loop stays referenced here until the thread has left it, so quitting is always safe.
  if (loop_ != nullptr) {
    // Quitting from inside the loop's own context cannot be lost before the loop starts running.
    g_main_context_invoke(
        g_main_loop_get_context(loop_),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // The thread is joined before the loop is released and monitor_ is closed, so it no longer uses
  // them.
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (monitor_ != nullptr) {
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  if (client_ != nullptr) {
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
  }
}

// Waits on Shared's condition variable until an item is present or `limit` passes, in slices of at
// most kReannounce when reannouncing. For example, with a 12 s limit it waits 5 s and reannounces,
// waits 5 s more and reannounces, then waits 2 s and returns nullopt. Without reannouncing there
// is a single wait.
std::optional<FakeWatcher::Item> FakeWatcher::WaitForItem(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(shared_->mu);
  for (;;) {
    const auto next = options_.reannounce ? std::min(until, std::chrono::steady_clock::now() + kReannounce) : until;
    if (shared_->cv.wait_until(lock, next, [&] { return !shared_->items.empty(); })) return shared_->items.front();
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // The lock is dropped across reannounce, because the watcher thread needs mu to record a
    // registration that arrives meanwhile.
    lock.unlock();
    reannounce();
    lock.lock();
  }
}

void FakeWatcher::reannounce() {
  // Debian's tray library (libayatana-appindicator 0.5.92) makes its watcher proxy when the
  // watcher's name appears, from the session bus connection that it asks for at the same time;
  // when the name's answer comes first (a busy machine), the proxy is made from no connection and
  // the item never registers. Giving the name up and taking it again is what a restarted tray
  // host does: the name appears anew, to a connection that is there by now.
  auto call = [this](const char* method, GVariant* args) {
    // Errors are discarded: a failed release or request leaves the name as it was, and the wait
    // goes on.
    GVariant* r = g_dbus_connection_call_sync(server_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  };
  // The release comes first, so that the following request makes the name appear anew to whoever
  // watches it.
  call("ReleaseName", g_variant_new("(s)", kWatcherName));
  call("RequestName", g_variant_new("(su)", kWatcherName, 4u));
}

// Calls Properties.Get on the item over the client connection. Only string and object-path values
// come back as text; any other type, a missing property or a failed call gives "".
std::string FakeWatcher::Property(const Item& item, const std::string& name) {
  GVariant* r =
      g_dbus_connection_call_sync(client_, item.Bus.c_str(), item.Path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Finds the menu's object path through the item's Menu property, then asks for the layout from the
// root (id 0), one level deep, with an empty property-name list. The reply is (u(ia{sv}av)): child
// 1 is the root, and its third field holds the children, each a variant wrapping (ia{sv}av). A
// property an entry lacks keeps MenuEntry's default; for example, no "enabled" key leaves Enabled
// true.
std::vector<FakeWatcher::MenuEntry> FakeWatcher::Menu(const Item& item) {
  std::vector<MenuEntry> out;
  const std::string menuPath = Property(item, "Menu");
  if (menuPath.empty()) return out;
  const gchar* none[] = {nullptr};
  GVariant* r = g_dbus_connection_call_sync(client_, item.Bus.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, 1, none), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  if (r == nullptr) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);         // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);  // av
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &e.ID);
    props = g_variant_get_child_value(child, 1);
    const gchar* s = nullptr;
    gboolean b = TRUE;
    // &s borrows the string from props, so it is copied into Label before props is released.
    if (g_variant_lookup(props, "label", "&s", &s)) e.Label = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.Enabled = b != FALSE;
    // Any type other than "separator" leaves Separator false.
    if (g_variant_lookup(props, "type", "&s", &s)) e.Separator = std::strcmp(s, "separator") == 0;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Looks up the menu path on each call and sends Event(id, "clicked", "", 0). True only means the
// call got a reply, not that the item acted on it.
bool FakeWatcher::Click(const Item& item, int id) {
  const std::string menuPath = Property(item, "Menu");
  if (menuPath.empty()) return false;
  GVariant* r =
      g_dbus_connection_call_sync(client_, item.Bus.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace qp_testing
