// Preloaded into the agent, this library makes the tray library's first item lose the race that a
// loaded machine loses now and then: the tray library asks for the session bus and watches for the
// tray host's name at once, and when the host's name is seen before the bus is handed over, it
// makes its host proxy from no connection (a GLib critical) and the item never registers.
//
// Here the tray library's first g_bus_get answer is held until that library has tried to make its
// host proxy, that is until the host's name appeared to it, and only then handed over. Later items
// (the agent making its item again) and every other caller go straight through.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

bool fromTrayLibrary(const void* caller) {
  Dl_info info{};
  return ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The one held answer. All on the agent's UI thread: the tray library calls and is answered there.
struct Held {
  bool taken = false;      // the first tray g_bus_get has been seen
  bool answered = false;   // its answer came and is held
  bool nameSeen = false;   // the tray library tried to make its host proxy
  bool delivered = false;
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};
Held held;

void deliverWhenDue() {
  if (!held.answered || !held.nameSeen || held.delivered) return;
  held.delivered = true;
  std::fprintf(stderr, "tray race: the bus is handed to the tray library after its host's name\n");
  // From the loop, not from inside the tray library's own call.
  g_idle_add(
      [](gpointer) -> gboolean {
        held.callback(held.source, held.result, held.data);
        g_clear_object(&held.result);
        g_clear_object(&held.source);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto real = next<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>("g_bus_get");
  if (held.taken || callback == nullptr || !fromTrayLibrary(__builtin_return_address(0))) {
    return real(type, cancellable, callback, data);
  }
  held.taken = true;
  held.callback = callback;
  held.data = data;
  real(
      type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer) {
        held.source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
        held.result = G_ASYNC_RESULT(g_object_ref(result));
        held.answered = true;
        deliverWhenDue();
      },
      nullptr);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* interface,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto real =
      next<void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*, const gchar*,
                    GCancellable*, GAsyncReadyCallback, gpointer)>("g_dbus_proxy_new");
  const bool lost = held.taken && !held.nameSeen && fromTrayLibrary(__builtin_return_address(0));
  real(connection, flags, info, name, path, interface, cancellable, callback, data);
  if (lost) {
    held.nameSeen = true;
    deliverWhenDue();
  }
}
