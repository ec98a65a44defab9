/*
 * Tests the tray labels and the State operations against a headless shell that records menus,
 * events, opened URLs and the clipboard. Updates, legacy listing and removal, and pauses are
 * replaced through State's function seams. Latches and channels pin down thread interleavings, so
 * concurrency rules such as one install or one removal sequence at a time are checked
 * deterministically. Log assertions read the records captured through State::Log.
 */
#include "src/app/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "src/appicon/appicon.h"
#include "src/shell/headless.h"
#include "testing/support/channel.h"
#include "testing/support/eventually.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

using shell::Headless;

// Host defaults to "h" and the organisation to empty, so a connected remote falls back to the host
// unless org is given.
remote::Status status(std::string kind, std::string state, std::string host = "h", std::string org = "") {
  remote::Status s;
  s.Kind = std::move(kind);
  s.State = std::move(state);
  s.Host = std::move(host);
  s.OrgName = std::move(org);
  return s;
}

TEST(TrayLabels, Browsers) {
  // b builds a browser-kind status. Rows of the remote kind check that only browsers are counted.
  const auto b = [](std::string st) { return status("browser", std::move(st)); };
  struct Case {
    std::vector<remote::Status> statuses;
    std::string want;
  };
  // For example, the last row has n=3 and c=2 with no errors. Not all are connected, so the label
  // reads "Browsers: 3 paired, 2 connected". An error row instead reports the ones needing pairing
  // again.
  const Case cases[] = {
      {{}, "Browsers: not paired"},
      {{status("remote", "connected")}, "Browsers: not paired"},
      {{b("connected")}, "Browsers: 1 paired"},
      {{b("connecting")}, "Browsers: 1 paired, 0 connected"},
      {{b("connected"), b("error")}, "Browsers: 2 paired, 1 need pairing again (see Settings)"},
      {{b("connected"), b("connected"), status("remote", "error")}, "Browsers: 2 paired"},
      {{b("connected"), b("pairing"), b("connected")}, "Browsers: 3 paired, 2 connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserLabel(c.statuses), c.want);
}

TEST(TrayLabels, RemoteDesktop) {
  struct Case {
    remote::Status s;
    std::string want;
  };
  // An unknown state such as "unpaired", or an empty status, falls through to "not paired".
  const Case cases[] = {
      {status("remote", "error"), "Remote Desktop: pairing failed (see Settings)"},
      {status("remote", "pairing"), "Remote Desktop: connecting\u2026"},
      {status("remote", "connecting"), "Remote Desktop: connecting\u2026"},
      {status("remote", "connected", "rd.example", "Acme"), "Remote Desktop: paired (Acme)"},
      {status("remote", "connected", "rd.example", ""), "Remote Desktop: paired (rd.example)"},
      {status("remote", "unpaired"), "Remote Desktop: not paired"},
      {status("", ""), "Remote Desktop: not paired"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteLabel(c.s), c.want);
}

// A successful check, with no error, that reports latest as newer and carries the download URL the
// install tests expect to see opened or fetched.
update::Checked newer(std::string latest = "v1.3.0") {
  return {update::Result{"1.2.3", std::move(latest), true, "https://download.example/Quillpost2.msi"}, std::nullopt};
}

// The window is created on the headless app so ShowSettings has something to show and focus.
class StateTest : public ::testing::Test {
 protected:
  StateTest() : app_(shell::AppOptions{.Name = "Quillpost"}) {
    st_.Version = "1.2.3";
    st_.App = &app_;
    st_.Window = &app_.NewWindow({.Name = "settings", .Title = "Quillpost"});
    st_.Log = sablekit::log::Logger(records_);
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& item : app_.Menu()) out.push_back(item.Label);
    return out;
  }
  // Counts "state" events, one for each Changed that reached the application.
  int stateEvents() const {
    int n = 0;
    for (const auto& e : app_.Events()) n += e.Name == "state";
    return n;
  }

  // Declared in this order so st_ is destroyed first. Its Stop joins background threads while app_
  // and records_ still exist for them to use.
  std::shared_ptr<qp_testing::LogRecords> records_ = std::make_shared<qp_testing::LogRecords>();
  Headless app_;
  State st_;
};

// By the time BuildTray returns, Changed has already replaced the user row's placeholder and
// emitted exactly one "state" event.
TEST_F(StateTest, TrayIsBuiltWithItsItemsAndRefreshed) {
  st_.Beta = true;
  ASSERT_TRUE(st_.BuildTray());
  const auto menu = app_.Menu();
  const std::vector<std::string> want{"Quillpost v1.2.3 (beta)",
                                      "Not signed in: open the web app to connect",
                                      "Remote Desktop: not paired",
                                      "Browsers: not paired",
                                      "",
                                      "Settings\u2026",
                                      "Open in browser",
                                      "Check for Updates",
                                      "Report an Issue\u2026",
                                      "",
                                      "Quit"};
  EXPECT_EQ(labels(), want);
  const bool enabled[] = {false, false, false, false, false, true, true, true, true, false, true};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].Separator) continue;
    EXPECT_EQ(menu[i].Enabled, enabled[i]) << i;
  }
  EXPECT_TRUE(menu[4].Separator && menu[9].Separator);
  // The icon must be the 32-pixel application icon BuildTray requested.
  EXPECT_EQ(app_.TrayIcon(), *appicon::PNG(32));
  EXPECT_EQ(app_.TrayTooltip(), "Quillpost");
  EXPECT_EQ(stateEvents(), 1);
}

// With no application, Changed emits nothing and CopyLogs reports failure.
TEST_F(StateTest, NothingIsRefreshedBeforeTheApplicationExists) {
  st_.App = nullptr;
  st_.Changed();
  EXPECT_TRUE(app_.Events().empty());
  EXPECT_FALSE(st_.CopyLogs());
}

TEST_F(StateTest, UpdateLabelFollowsTheLastSuccessfulCheck) {
  struct Case {
    bool managed, autoUpdate;
    std::string want;
  };
  const Case cases[] = {
      {false, false, "Install Update (v1.3.0)"},
      {true, false, "Update v1.3.0 available (installed by IT)"},
      {true, true, "Update v1.3.0 installs automatically"},
  };
  // A fresh shell and state for each case, so earlier update results cannot carry over.
  for (const auto& c : cases) {
    Headless app({});
    State st;
    st.App = &app;
    st.Managed = c.managed;
    st.AutoUpdate = c.autoUpdate;
    st.Log = sablekit::log::Logger(records_);
    ASSERT_TRUE(st.BuildTray());
    // A check that is not newer leaves the item at "Check for Updates". Only the newer result
    // selects the case's label.
    update::Checked next{update::Result{"1.2.3", "v1.2.3", false, "u"}, std::nullopt};
    st.Updates.Check = [&](const base::Context&) { return next; };
    ASSERT_TRUE(st.CheckForUpdate(base::Context::Background()));
    EXPECT_EQ(app.Menu()[kUpdateItem].Label, "Check for Updates");
    next = newer();
    ASSERT_TRUE(st.CheckForUpdate(base::Context::Background()));
    EXPECT_EQ(app.Menu()[kUpdateItem].Label, c.want);
    // A failed check keeps the last good result and the label.
    next = {update::Result{"1.2.3", "", false, "u"}, base::Error("feed down")};
    auto r = st.CheckForUpdate(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "feed down");
    EXPECT_EQ(app.Menu()[kUpdateItem].Label, c.want);
    EXPECT_EQ(records_->Errors("update check failed").back(), "feed down");
    ASSERT_TRUE(st.LastUpdate());
    EXPECT_EQ(st.LastUpdate()->Latest, "v1.3.0");
  }
}

TEST_F(StateTest, TrayUpdateItemChecksThenInstalls) {
  ASSERT_TRUE(st_.BuildTray());
  qp_testing::Channel calls;
  st_.Updates.Check = [&](const base::Context&) {
    calls.Put("check");
    return newer();
  };
  st_.Updates.Download = [&](const base::Context&, const std::string& url) -> base::Result<std::filesystem::path> {
    calls.Put("download " + url);
    return std::filesystem::path("/tmp/pkg.msi");
  };
  st_.Updates.Install = [&](const std::filesystem::path& p) -> base::Result<void> {
    calls.Put("install " + p.string());
    return {};
  };
  // The first click finds no update yet, so it checks. Take waits for the background thread to
  // report.
  ASSERT_TRUE(app_.Click(kUpdateItem));
  EXPECT_EQ(calls.Take(), "check");
  // The label changes from a Go thread, so it is polled rather than read at once.
  qp_testing::Eventually([&] { return app_.Menu()[kUpdateItem].Label != "Check for Updates"; });
  ASSERT_EQ(app_.Menu()[kUpdateItem].Label, "Install Update (v1.3.0)");
  // Now that a newer version is known, the same item downloads and then installs.
  ASSERT_TRUE(app_.Click(kUpdateItem));
  EXPECT_EQ(calls.Take(), "download https://download.example/Quillpost2.msi");
  EXPECT_EQ(calls.Take(), "install /tmp/pkg.msi");
}

// Refreshes from several threads at once (a sign-in, a check, a pairing) leave the tray showing
// the state as it ends, not the older reading of a refresh that posted its labels last.
TEST_F(StateTest, ConcurrentRefreshesLeaveTheLatestLabels) {
  ASSERT_TRUE(st_.BuildTray());
  for (int round = 0; round < 50; ++round) {
    std::latch go(2);
    auto check = [&](std::string latest) {
      go.arrive_and_wait();
      for (int i = 0; i < 20; ++i) (void)st_.UpdateChecked(newer(latest));
    };
    std::jthread a(check, "v1.3.0");
    std::jthread b(check, "v1.4.0");
    a.join();
    b.join();
    ASSERT_EQ(app_.Menu()[kUpdateItem].Label, "Install Update (" + st_.LastUpdate()->Latest + ")") << round;
  }
}

// With no check run yet, the install fails before anything else is tried.
TEST_F(StateTest, InstallRefusals) {
  auto r = st_.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no update available");

  st_.Updates.Check = [](const base::Context&) { return newer(); };
  ASSERT_TRUE(st_.CheckForUpdate(base::Context::Background()));
  // A managed install is refused before the downloader is called.
  st_.Managed = true;
  bool downloaded = false;
  st_.Updates.Download = [&](const base::Context&, const std::string&) -> base::Result<std::filesystem::path> {
    downloaded = true;
    return std::filesystem::path("x");
  };
  r = st_.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kManagedRefusal);
  EXPECT_FALSE(downloaded);
}

TEST_F(StateTest, FailedInstallOpensTheDownload) {
  st_.Updates.Check = [](const base::Context&) { return newer(); };
  ASSERT_TRUE(st_.CheckForUpdate(base::Context::Background()));
  struct Case {
    bool downloadFails;
    std::string want;
  };
  // Both a failed download and a failed signature check must open the download URL and log why.
  for (const Case& c : {Case{true, "download: 404"}, Case{false, "signature does not check out"}}) {
    // A new shell for each case, so Opened holds only this case's URL.
    Headless app({});
    st_.App = &app;
    st_.Updates.Download = [&](const base::Context&, const std::string&) -> base::Result<std::filesystem::path> {
      if (c.downloadFails) return base::Fail("download: 404");
      return std::filesystem::path("/tmp/pkg.msi");
    };
    st_.Updates.Install = [](const std::filesystem::path&) -> base::Result<void> {
      return base::Fail("signature does not check out");
    };
    auto r = st_.InstallUpdate(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(app.Opened(), std::vector<std::string>{"https://download.example/Quillpost2.msi"});
    EXPECT_EQ(records_->Errors("update not installed; opening the download").back(), c.want);
  }
  EXPECT_EQ(records_->Count("update installed"), 0);
  // Points st_ back at the fixture's shell, because the per-case shell is already gone.
  st_.App = &app_;
}

TEST_F(StateTest, TwoInstallsNeverRunAtOnce) {
  st_.Updates.Check = [](const base::Context&) { return newer(); };
  ASSERT_TRUE(st_.CheckForUpdate(base::Context::Background()));
  // inInstall signals that the first install is inside Install. release holds it there until the
  // second call has been refused.
  std::latch inInstall(1), release(1);
  std::atomic<int> installs{0};
  st_.Updates.Download = [](const base::Context&, const std::string&) -> base::Result<std::filesystem::path> {
    return std::filesystem::path("/tmp/pkg.msi");
  };
  st_.Updates.Install = [&](const std::filesystem::path&) -> base::Result<void> {
    ++installs;
    inInstall.count_down();
    release.wait();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return st_.InstallUpdate(base::Context::Background()); });
  inInstall.wait();
  auto second = st_.InstallUpdate(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "an update is already being installed");
  release.count_down();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(installs.load(), 1);
  ASSERT_EQ(records_->Count("update installed"), 1);
  EXPECT_EQ(qp_testing::AttrText(records_->With("update installed")[0], "to"), "v1.3.0");
  // Once the first has finished, another may run.
  st_.Updates.Install = [&](const std::filesystem::path&) -> base::Result<void> {
    ++installs;
    return {};
  };
  EXPECT_TRUE(st_.InstallUpdate(base::Context::Background()));
  EXPECT_EQ(installs.load(), 2);
}

// Pass 1 lists both products, removes old, and gets the wrapped Remote Desktop error for rd. Pass
// 2 lists rd and fails again because passes is 2. Pass 3 removes it. That makes two pauses of two
// minutes each.
TEST_F(StateTest, LegacyRemovalWaitsForRemoteDesktop) {
  const LegacyProduct old{"Quillpost", "1.0", "{A}"};
  const LegacyProduct rd{"Quillpost (Remote Desktop)", "1.1", "{B}"};
  int passes = 0;
  std::vector<std::string> removed;
  st_.Legacy.Installed = [&]() -> base::Result<std::vector<LegacyProduct>> {
    ++passes;
    if (passes == 1) return std::vector<LegacyProduct>{old, rd};
    return std::vector<LegacyProduct>{rd};
  };
  st_.Legacy.Remove = [&](const base::Context&, const LegacyProduct& p) -> base::Result<void> {
    if (p == rd && passes < 3) return base::Fail(base::Error::Wrap("msi: ", ErrRemoteDesktopOpen()));
    removed.push_back(p.Name);
    return {};
  };
  std::vector<std::optional<std::vector<LegacyProduct>>> seen;
  std::vector<std::string> notes;
  std::vector<base::Duration> pauses;
  // The pause seam records the list and note as they stand between passes instead of sleeping.
  st_.Pause = [&](base::Duration d) {
    pauses.push_back(d);
    seen.push_back(st_.LegacyList());
    notes.push_back(st_.LegacyNote());
  };
  // Before any pass the list is unset rather than empty.
  EXPECT_FALSE(st_.LegacyList().has_value());
  st_.RemoveLegacy();
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], std::chrono::minutes(2));
  EXPECT_EQ(seen[0], std::vector<LegacyProduct>{rd});
  EXPECT_EQ(notes[0], kRemoteDesktopWait);
  EXPECT_EQ(removed, (std::vector<std::string>{"Quillpost", "Quillpost (Remote Desktop)"}));
  EXPECT_EQ(st_.LegacyList(), std::vector<LegacyProduct>{});
  EXPECT_EQ(st_.LegacyNote(), "");
}

// A listing failure sets an empty list and a prefixed note. With two failed removals the note
// keeps only the last, B's, and both stay listed. These are plain errors, so there is a single
// pass.
TEST_F(StateTest, LegacyNotes) {
  st_.Legacy.Installed = []() -> base::Result<std::vector<LegacyProduct>> { return base::Fail("registry locked"); };
  st_.RemoveLegacy();
  EXPECT_EQ(st_.LegacyNote(), "Could not list the old agents: registry locked");
  EXPECT_EQ(st_.LegacyList(), std::vector<LegacyProduct>{});

  st_.Legacy.Installed = []() -> base::Result<std::vector<LegacyProduct>> {
    return std::vector<LegacyProduct>{{"A", "1", "a"}, {"B", "2", "b"}};
  };
  st_.Legacy.Remove = [](const base::Context&, const LegacyProduct& p) -> base::Result<void> {
    return base::Fail("uninstaller of " + p.Name + " failed");
  };
  st_.RemoveLegacy();
  EXPECT_EQ(st_.LegacyNote(), "uninstaller of B failed");
  EXPECT_EQ(st_.LegacyList()->size(), 2u);
}

// The second call returns while the first is blocked inside its listing. The count of 1 shows it
// ran no pass of its own.
TEST_F(StateTest, OneRemovalSequenceAtATime) {
  std::latch inside(1), release(1);
  int passes = 0;
  st_.Legacy.Installed = [&]() -> base::Result<std::vector<LegacyProduct>> {
    ++passes;
    inside.count_down();
    release.wait();
    return std::vector<LegacyProduct>{};
  };
  auto first = std::async(std::launch::async, [&] { st_.RemoveLegacy(); });
  inside.wait();
  st_.RemoveLegacy();  // returns at once
  release.count_down();
  first.get();
  EXPECT_EQ(passes, 1);
}

// The issue item must show the window, focus it once and send "show-tab" with "issue". A click on
// the disabled title returns false.
TEST_F(StateTest, SettingsTabsAndQuit) {
  ASSERT_TRUE(st_.BuildTray());
  EXPECT_FALSE(app_.WindowVisible());
  ASSERT_TRUE(app_.Click(kIssueItem));
  EXPECT_TRUE(app_.WindowVisible());
  EXPECT_EQ(app_.WindowFocusCount(), 1);
  const auto events = app_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Name, "show-tab");
  EXPECT_EQ(events.back().Data, "issue");
  EXPECT_FALSE(app_.Click(kTitleItem));  // disabled

  // The event loop runs on its own thread, and Quit must end it within the hang limit.
  auto loop = std::async(std::launch::async, [&] { return app_.Run(); });
  ASSERT_TRUE(app_.Click(kQuitItem));
  ASSERT_EQ(loop.wait_for(qp_testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

// Signed out, both opens use the production origin even in beta. Only DefaultAPIHost switches to
// the test host in beta.
TEST_F(StateTest, SignedOutHosts) {
  ASSERT_TRUE(st_.OpenVantorium());
  st_.Beta = true;
  ASSERT_TRUE(st_.OpenVantorium());
  EXPECT_EQ(app_.Opened(),
            (std::vector<std::string>{std::string(kProductionAPIOrigin), std::string(kProductionAPIOrigin)}));
  EXPECT_EQ(st_.DefaultAPIHost(), kTestWebAppHost);
  st_.Beta = false;
  EXPECT_EQ(st_.DefaultAPIHost(), "app.vantorium.example");
}

// With no logs set, an empty report is copied. Once the clipboard is made to fail, CopyLogs
// reports false.
TEST_F(StateTest, CopyLogsPutsTheReportOnTheClipboard) {
  EXPECT_TRUE(st_.CopyLogs());
  EXPECT_EQ(app_.ClipboardText(base::Context::Background()), "");
  app_.FailClipboard(true);
  EXPECT_FALSE(st_.CopyLogs());
}

}  // namespace
}  // namespace quillpost::app
