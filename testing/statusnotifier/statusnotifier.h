// Desktop fixtures for tests of the tray and the window, without a desktop: a private session bus
// (dbus-daemon with a config of its own), a virtual X display (Xvfb), and a fake status-notifier
// watcher on that bus which accepts tray items and lets a test read their title, status and menu
// and click a menu item. Each Start returns nullptr (and why) when the program is not installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;

namespace qp_testing {

// A child program stopped (SIGTERM, then waited for) when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }

 private:
  pid_t pid_ = -1;
};

class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> Start(std::string* why);
  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  Child daemon_;
  std::string address_;
};

class VirtualDisplay {
 public:
  static std::unique_ptr<VirtualDisplay> Start(std::string* why);
  const std::string& Display() const { return display_; }  // ":N"

 private:
  Child server_;
  std::string display_;
};

class FakeWatcher {
 public:
  struct Item {
    std::string Bus;   // the item's unique bus name
    std::string Path;  // its object path
  };
  struct MenuEntry {
    int ID = 0;
    std::string Label;
    bool Enabled = true;
    bool Separator = false;
  };

  // What the watcher's threads share (its items, whether its name is taken).
  struct Shared;

  // When and how often the watcher takes its name.
  struct Options {
    // While no item has registered, the name is given up and taken again every few seconds (see
    // reannounce). False: taken once, as a real tray host does.
    bool reannounce = true;
    // The name is taken only once a program asks who owns it, as a tray library does when it
    // starts to watch for the host: the moment that races with the library's own bus connection.
    bool whenAsked = false;
  };

  // Owns org.kde.StatusNotifierWatcher on the bus at `address`; serves it on a thread of its own.
  static std::unique_ptr<FakeWatcher> Start(const std::string& address, std::string* why);
  static std::unique_ptr<FakeWatcher> Start(const std::string& address, std::string* why, Options options);
  ~FakeWatcher();

  // Whether the name has been taken (at once, or once a program asked for it).
  bool NameTaken() const;

  // The first item that registers, once it has. While none has, the watcher's name is announced
  // again every few seconds (see reannounce) unless the options say otherwise.
  std::optional<Item> WaitForItem(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // A property of the item's org.kde.StatusNotifierItem interface, as text ("" when absent).
  std::string Property(const Item& item, const std::string& name);
  // The item's menu (top level) through com.canonical.dbusmenu.GetLayout.
  std::vector<MenuEntry> Menu(const Item& item);
  // Sends a "clicked" event for the menu entry.
  bool Click(const Item& item, int id);

 private:
  FakeWatcher() = default;
  // Gives the watcher's name up and takes it again, so that items see it appear anew.
  void reannounce();

  Options options_;
  GDBusConnection* client_ = nullptr;   // the test's own connection for reading items
  GDBusConnection* server_ = nullptr;   // the watcher's connection, used on its thread
  GDBusConnection* monitor_ = nullptr;  // sees who asks for the name (whenAsked)
  GMainLoop* loop_ = nullptr;
  std::jthread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qp_testing
