// The GTK shell on a virtual display and a private session bus: the embedded page calls bound
// methods and hears events, the tray item is read and clicked through a fake status-notifier
// host, and the clipboard round-trips. Skipped where Xvfb or dbus-daemon is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include "frontend/embedded.h"
#include "src/appicon/appicon.h"
#include "src/shell/assets.h"
#include "src/shell/shell.h"
#include "testing/statusnotifier/statusnotifier.h"
#include "testing/support/channel.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

// GTK, WebKit and their libraries keep process-lifetime allocations that are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libepoxy\nleak:libX11\n"
         "leak:libgdk_pixbuf\nleak:libsoup\n";
}

namespace quillpost::shell {
namespace {

using namespace std::chrono_literals;
using qp_testing::Eventually;
using qp_testing::kHangLimit;

base::OrderedJson pageState() {
  return base::OrderedJson::parse(R"({"Version":"1.2.3","Beta":false,"Platform":"windows","Decoder":"zxing-cpp",
    "SignedIn":true,"User":{"Name":"Ada <b>Lovelace</b>","Email":"ada@example.com","OrgID":"7",
    "BaseURL":"https://app.vantorium.example"},"Remembered":true,"LoginItem":false,"Managed":false,
    "AutoUpdate":false,"Legacy":null,"LegacyNote":"","AllowedOrigins":null,"DefaultOrigins":["https://vantorium.example"],
    "Update":null,"Remote":{"ID":"","Kind":"remote","State":"unpaired","Host":"","Label":"","OrgName":"","Error":""},
    "Pairings":null,"DataPort":0,"ClipboardAccess":"allow","DefaultAPIHost":"app.vantorium.example"})");
}

// A virtual display and a private session bus, made this process's own.
struct Desktop {
  std::unique_ptr<qp_testing::VirtualDisplay> display;
  std::unique_ptr<qp_testing::PrivateBus> bus;

  // GTK opens its display once per process, so every test of a run shares one desktop: a second
  // one would leave GTK talking to a display that is gone. nullptr (and why) when Xvfb or
  // dbus-daemon is missing.
  static const Desktop* Shared(std::string* why) {
    static std::string failure;
    static const std::optional<Desktop> desktop = start(&failure);
    if (!desktop) *why = failure;
    return desktop ? &*desktop : nullptr;
  }

 private:
  static std::optional<Desktop> start(std::string* why) {
    Desktop d{qp_testing::VirtualDisplay::Start(why), nullptr};
    if (!d.display) return std::nullopt;
    d.bus = qp_testing::PrivateBus::Start(why);
    if (!d.bus) return std::nullopt;
    ::setenv("DISPLAY", d.display->Display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", d.bus->Address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return d;
  }
};

TEST(GtkShell, PageTrayAndClipboard) {
  std::string why;
  const Desktop* desktop = Desktop::Shared(&why);
  if (!desktop) GTEST_SKIP() << why;
  auto watcher = qp_testing::FakeWatcher::Start(desktop->bus->Address(), &why);
  ASSERT_TRUE(watcher) << why;

  qp_testing::TempDir dir;
  qp_testing::Channel calls;
  AppOptions options;
  options.Name = "Quillpost";
  options.Assets = ServeTree(ui::Files(), "ui");
  options.WebViewDataDir = dir / "webview";
  options.Methods["main.AppService.GetState"] = [&](const base::Json&) -> base::Result<base::OrderedJson> {
    calls.Put("GetState");
    return pageState();
  };
  options.Methods["main.AppService.Logs"] = [&](const base::Json& args) -> base::Result<base::OrderedJson> {
    calls.Put("Logs " + args.dump());
    return "first line\nsecond line";
  };
  options.Methods["main.AppService.ListScanners"] = [&](const base::Json&) -> base::Result<base::OrderedJson> {
    return base::Fail("scanner service stopped");
  };
  auto made = NewGtk(options);
  ASSERT_TRUE(made) << made.error().Message();
  Shell& shell = **made;
  Window& window = shell.NewWindow({.Name = "settings", .Title = "Quillpost", .Width = 760, .Height = 560});
  std::vector<MenuItem> menu{
      {.Label = "Quillpost v1.2.3", .Enabled = false},
      {.Separator = true},
      {.Label = "Settings\u2026", .OnClick = [&] { calls.Put("settings clicked"); }},
      {.Label = "Quit", .OnClick = [&] { shell.Quit(); }},
  };
  auto tray =
      shell.NewTray({.ID = "quillpost-test", .Tooltip = "Quillpost", .IconPNG = *appicon::PNG(32), .Menu = menu});
  ASSERT_TRUE(tray) << tray.error().Message();
  shell.OnStarted([&] { calls.Put("started"); });

  std::string screenshot;
  std::jthread driver([&] {
    EXPECT_EQ(calls.Take(), "started");
    // The hidden page loads at once and asks for its state through the bridge.
    EXPECT_EQ(calls.Take(), "GetState");
    // Events reach the page: "show-tab" opens the logs tab, which loads the logs.
    shell.Emit("show-tab", "logs");
    EXPECT_EQ(calls.Take(), "Logs []");

    auto item = watcher->WaitForItem();
    EXPECT_TRUE(item);
    if (item) {
      EXPECT_EQ(watcher->Property(*item, "Title"), "Quillpost");
      EXPECT_EQ(watcher->Property(*item, "Status"), "Active");
      auto entries = watcher->Menu(*item);
      EXPECT_EQ(entries.size(), 4u);
      if (entries.size() == 4) {
        EXPECT_EQ(entries[0].Label, "Quillpost v1.2.3");
        EXPECT_FALSE(entries[0].Enabled);
        EXPECT_TRUE(entries[1].Separator);
        EXPECT_EQ(entries[2].Label, "Settings\u2026");
        EXPECT_TRUE(entries[2].Enabled);
        (*tray)->SetLabel(0, "Quillpost v9.9.9");
        EXPECT_TRUE(Eventually(
            [&] {
              auto now = watcher->Menu(*item);
              return !now.empty() && now[0].Label == "Quillpost v9.9.9";
            },
            kHangLimit, 50ms));
        EXPECT_TRUE(watcher->Click(*item, entries[2].ID));
        EXPECT_EQ(calls.Take(), "settings clicked");
      }
    }

    const std::uint64_t before = shell.ClipboardChangeCount();
    EXPECT_TRUE(shell.SetClipboardText("vantorium-quillpost://pair?code=ABCD"));
    std::optional<std::string> pasted;
    EXPECT_TRUE(Eventually([&] {
      pasted = shell.ClipboardText(base::Context::Background());
      return pasted == "vantorium-quillpost://pair?code=ABCD";
    })) << pasted.value_or("(nothing)");
    // The owner-change notice comes from the X server, after the text is already readable.
    EXPECT_TRUE(Eventually([&] { return shell.ClipboardChangeCount() > before; }));

    window.Show();
    // The first snapshots may come before the page is drawn.
    Eventually(
        [&] {
          // The answer may come after Take gave up, so the channel is shared with the callback.
          auto shot = std::make_shared<qp_testing::Channel>();
          window.Snapshot([shot](base::Result<std::string> png) { shot->Put(png ? *png : ""); });
          auto png = shot->Take();
          if (png && png->size() > 1000) screenshot = *png;
          return !screenshot.empty();
        },
        kHangLimit, 100ms);
    if (item) {
      auto entries = watcher->Menu(*item);
      if (entries.size() == 4) {
        EXPECT_TRUE(watcher->Click(*item, entries[3].ID));  // Quit
      }
    }
    // Whatever happened above, the loop must end.
    std::this_thread::sleep_for(200ms);
    shell.Quit();
  });
  ASSERT_TRUE(shell.Run());
  driver.join();

  ASSERT_FALSE(screenshot.empty());
  EXPECT_EQ(screenshot.substr(1, 3), "PNG");
  const char* keep = std::getenv("QP_SHELL_SCREENSHOT");
  std::ofstream(keep != nullptr ? std::string(keep) : (dir / "settings.png").string(), std::ios::binary) << screenshot;
}

// A page that keeps calling while the shell is taken down gets answers, never a call into
// method threads that are gone.
TEST(GtkShell, APageCallingThroughTheShutdown) {
  std::string why;
  const Desktop* desktop = Desktop::Shared(&why);
  if (!desktop) GTEST_SKIP() << why;

  qp_testing::TempDir dir;
  std::atomic<int> calls = 0;
  AppOptions options;
  options.Name = "Quillpost";
  options.WebViewDataDir = dir / "webview";
  // Eight calls always on their way: each answer sends the next.
  options.Assets = [](const std::string&) {
    return Asset{.ContentType = "text/html",
                 .Body = "<script>function go() { window.webkit.messageHandlers.qp.postMessage("
                         "JSON.stringify({name: 'ping', args: []})).then(go, go); }"
                         "for (let i = 0; i < 8; i++) go();</script>"};
  };
  options.Methods["ping"] = [&](const base::Json&) -> base::Result<base::OrderedJson> {
    ++calls;
    return "pong";
  };
  auto made = NewGtk(options);
  ASSERT_TRUE(made) << made.error().Message();
  Shell& shell = **made;
  shell.NewWindow({.Name = "busy", .Title = "Quillpost"});
  std::jthread driver([&] {
    EXPECT_TRUE(Eventually([&] { return calls.load() >= 100; })) << calls.load() << " calls";
    shell.Quit();
  });
  ASSERT_TRUE(shell.Run());
  driver.join();
  made->reset();
}

}  // namespace
}  // namespace quillpost::shell
