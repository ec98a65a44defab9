/*
 * Drives WiaBackend against a ScriptedAutomation whose scripted devices fix what each automation
 * call returns, and checks List, Props, Scan, Stop and Abort by their results, the pages delivered
 * and the automation's journal of the calls it saw. Every scan goes through Fixture::scan, which
 * copies each page's contents and index inside the callback, because pageLoop deletes a page file
 * as soon as the callback returns. The threaded tests check that one thread, never the test's own,
 * makes every automation call, that a scan in progress holds other callers back, and that Abort
 * cuts a transfer from another thread.
 */
#include "src/scan/wia/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "src/scan/wia/scripted.h"
#include "testing/support/temp_dir.h"

namespace quillpost::scan::wia {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Member order matters: tmp is built first, so its path exists when the back end is made, and wia
// is destroyed first, so the back end's thread is joined before the temporary folder goes away.
struct Fixture {
  qp_testing::TempDir tmp;
  std::shared_ptr<ScriptedAutomation> automation;
  std::unique_ptr<WiaBackend> wia;

  explicit Fixture(std::initializer_list<ScriptedDevice> devices)
      : automation(std::make_shared<ScriptedAutomation>(std::vector<ScriptedDevice>(devices))),
        wia(std::make_unique<WiaBackend>(automation, tmp.path())) {}

  struct Outcome {
    std::vector<std::string> pages;  // contents, in order
    std::vector<int> indexes;
    base::Result<void> result;
  };
  // The callback checks what pageLoop always builds, a Page with no in-memory Data and AutoCrop
  // true, and reads the file then, while it still exists; `extra` runs after the copy, so it may
  // Stop or Abort without losing the page just delivered.
  Outcome scan(const std::string& id, const Settings& s, const base::Context& ctx = base::Context::Background(),
               std::function<void(const Page&)> extra = nullptr) {
    Outcome o;
    o.result = wia->Scan(ctx, id, s, [&](const Page& p) {
      EXPECT_TRUE(p.AutoCrop);
      EXPECT_TRUE(p.Data.empty());
      o.pages.push_back(qp_testing::ReadFile(p.Path));
      o.indexes.push_back(p.Index);
      if (extra) extra(p);
    });
    return o;
  }
  // Counts exact matches only, so "transfer A" counts the transfers made on device A.
  int count(const std::string& entry) const {
    auto j = automation->Journal();
    return static_cast<int>(std::count(j.begin(), j.end(), entry));
  }
};

// Traced through CleanName, "Scan #12 #3" stops its digit scan at the last '#', finds a blank
// before it and keeps "Scan #12"; "#3" has no character before the '#' (digits is 1, below 2) and
// "Scanner #" has no digits, so both come back unchanged.
TEST(WiaCleanName, DropsOnlyATrailingUnitNumber) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Scanner #2", "Scanner"},
      {"Scanner #2a", "Scanner #2a"},
      {"Scanner#2", "Scanner#2"},
      {"Scanner #", "Scanner #"},
      {"Scan #12 #3", "Scan #12"},
      {"", ""},
      {"#3", "#3"},
      {"A\t#7", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

// The camera (Type 2) is left out by walk, which keeps only type 1; "C" cannot give its name, so
// List keeps the id it started from.
TEST(WiaList, ScannersOnlyInOrderWithCleanNames) {
  Fixture f({{.Id = "A", .Name = "Scanner #2"},
             {.Id = "cam", .Name = "Camera", .Type = 2},
             {.Id = "B", .Name = "Scanner #2a"},
             {.Id = "C", .Name = "x", .NameUnreadable = true}});
  auto list = f.wia->List(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Id, "A");
  EXPECT_EQ((*list)[0].Name, "Scanner");
  EXPECT_EQ((*list)[1].Name, "Scanner #2a");
  EXPECT_EQ((*list)[2].Name, "C");  // no readable name: the id stands in
  // List always fills the third field with an empty string.
  for (const auto& d : *list) EXPECT_EQ(d.TwainDriver, "");
}

// CreateDeviceManager fails, and walk wraps that with the "WIA is not available: " prefix; Scan
// reaches the same walk through pageLoop and connect, so its error starts the same way.
TEST(WiaList, UnavailableAutomationIsAnError) {
  Fixture f({{.Id = "A", .Name = "A"}});
  f.automation->SetUnavailable(true);
  auto list = f.wia->List(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("WIA is not available: "));
  auto scanned = f.scan("A", {});
  ASSERT_FALSE(scanned.result);
  EXPECT_THAT(scanned.result.error().Message(), ::testing::StartsWith("WIA is not available: "));
}

// Each id is marked "i" for an item property and "r" for a read-only one: device properties first,
// then the first item's, then Source, Duplex and DPI. The capabilities value 3 is feeder plus
// flatbed, and Duplex is read-only because those capabilities lack the duplex bit.
TEST(WiaProps, DeviceThenFirstItem) {
  Fixture f({{.Id = "A", .Name = "Alpha", .Handling = {1, 2}}, {.Id = "B", .Name = "B", .NoItem = true}});
  auto props = f.wia->Props(base::Context::Background(), "A");
  ASSERT_TRUE(props) << props.error().Message();
  std::vector<std::string> ids;
  for (const auto& p : *props) ids.push_back(p.Id + (p.ForItem ? "i" : "") + (p.ReadOnly ? "r" : ""));
  EXPECT_THAT(ids, ElementsAre("7r", "3086r", "3088", "3096", "4098ir", "4104i", "6146i", "6147i", "6148i", "Source",
                               "Duplexr", "DPIi"));
  EXPECT_EQ((*props)[0].Value, "Alpha");
  EXPECT_EQ((*props)[1].Value, 3);
  EXPECT_EQ((*props)[2].Name, "Document Handling Select");

  // Device B has no first item: Props still succeeds, with only the device-level entries.
  auto noItem = f.wia->Props(base::Context::Background(), "B");
  ASSERT_TRUE(noItem);
  EXPECT_EQ(noItem->size(), 2u);  // the device's own properties, without an error
}

// The settings a page offers for a scanner, under the names saved settings use.
TEST(WiaProps, SettingsUnderTheirNames) {
  using Json = base::Json;
  struct Case {
    std::string name;
    ScriptedDevice device;
    std::string source;  // the "Source" entry as JSON, "" when absent
    std::string duplex;
    std::string dpi;
  } cases[] = {
      {"feeder and flatbed, listed resolutions",
       {.Handling = {1, 2}, .Resolutions = {.List = {150, 300, 600}}},
       R"({"Id":"Source","Name":"Source","Value":null,"Options":["feeder","flatbed"]})",
       R"({"Id":"Duplex","Name":"Duplex","ReadOnly":true,"Value":false})",
       R"({"Id":"DPI","Name":"Resolution","ForItem":true,"Value":150,"Options":[150,300,600]})"},
      {"duplex unit, a range of resolutions",
       {.Handling = {1, 2, 5}, .Resolutions = {.Range = ValueRange{50, 1200, 1}}},
       R"({"Id":"Source","Name":"Source","Value":null,"Options":["feeder","flatbed"]})",
       R"({"Id":"Duplex","Name":"Duplex","Value":false})",
       R"({"Id":"DPI","Name":"Resolution","ForItem":true,"Value":150,"Options":[75,100,150,200,300,400,600,1200]})"},
      {"flatbed only, a stepped range",
       {.Handling = {2}, .Resolutions = {.Range = ValueRange{100, 600, 100}}},
       R"({"Id":"Source","Name":"Source","Value":null,"Options":["flatbed"]})",
       R"({"Id":"Duplex","Name":"Duplex","ReadOnly":true,"Value":false})",
       R"({"Id":"DPI","Name":"Resolution","ForItem":true,"Value":150,"Options":[100,200,300,400,600]})"},
      {"no document handling, resolutions undescribed",
       {},
       "",
       "",
       R"({"Id":"DPI","Name":"Resolution","ForItem":true,"Value":150})"},
      {"no item", {.Handling = {1, 2}, .NoItem = true}, R"({"Id":"Source","Name":"Source","Value":null,"Options":["feeder","flatbed"]})",
       R"({"Id":"Duplex","Name":"Duplex","ReadOnly":true,"Value":false})", ""},
  };
  // In the case table, a range with step 1 admits every usual resolution from 75 to 1200, and the
  // range 100 to 600 with step 100 drops 75 (below Min) and 150 ((150 - 100) % 100 is 50), leaving
  // 100, 200, 300, 400 and 600. Handling {1, 2, 5} puts the duplex bit in the capabilities, so
  // Duplex is writable; with no document handling there is no Source or Duplex at all.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.device.Id = "dev";
    c.device.Name = "Scanner";
    Fixture f({c.device});
    auto props = f.wia->Props(base::Context::Background(), "dev");
    ASSERT_TRUE(props) << props.error().Message();
    std::map<std::string, std::string> named;
    for (const auto& p : *props) named[p.Id] = base::OrderedJson(p).dump();
    auto entry = [&](const std::string& id) { return named.contains(id) ? named[id] : ""; };
    EXPECT_EQ(entry("Source"), c.source);
    EXPECT_EQ(entry("Duplex"), c.duplex);
    EXPECT_EQ(entry("DPI"), c.dpi);
  }
  // The entries follow what the device has chosen.
  Fixture f({{.Id = "dev", .Name = "Scanner", .Handling = {1, 2, 5}, .FeederPages = 2}});
  // The duplex scan leaves document handling 5 selected, and addSettingProps then reads Source as
  // "feeder" (5 shares bits with feeder | duplex) and Duplex as true.
  ASSERT_TRUE(f.scan("dev", {.Duplex = true}).result);
  auto props = f.wia->Props(base::Context::Background(), "dev");
  ASSERT_TRUE(props);
  std::map<std::string, Json> values;
  for (const auto& p : *props) values[p.Id] = p.Value;
  EXPECT_EQ(values["Source"], "feeder");
  EXPECT_EQ(values["Duplex"], true);
}

// Both cases reach NotFound in connect: for "A" walk finds the id but Connect fails, leaving no
// device; for "nope" no id matches.
TEST(WiaProps, UnknownOrUnconnectableDeviceIsNotFound) {
  Fixture f({{.Id = "A", .Name = "A", .ConnectFails = true}});
  for (std::string id : {"A", "nope"}) {
    auto props = f.wia->Props(base::Context::Background(), id);
    ASSERT_FALSE(props);
    EXPECT_TRUE(props.error().Is(NotFound())) << id;
  }
}

// One scan per case on a fresh device: what the device takes and holds, what is asked, what comes out.
TEST(WiaScan, DocumentHandlingAndEndings) {
  struct Case {
    std::string name;
    ScriptedDevice device;
    Settings settings;
    int pages;
    std::string error;                 // "" success; else the message's start
    std::vector<std::string> journal;  // entries that must be present
  } cases[] = {
      {"flatbed asked", {.Handling = {1, 2}, .FeederPages = 5}, {.Source = "flatbed"}, 1, "", {"set 3088=2"}},
      {"nothing asked takes duplex, then the feeder",
       {.Handling = {1, 2}, .FeederPages = 5},
       {},
       5,
       "",
       {"refuse 3088=5", "refuse 3088=4", "set 3088=1"}},
      {"nothing asked on a flatbed", {.Handling = {2}, .FeederPages = 5}, {}, 1, "", {"refuse 3088=1", "set 3088=2"}},
      {"duplex off prefers the feeder",
       {.Handling = {1, 2}, .FeederPages = 3},
       {.Duplex = false},
       3,
       "",
       {"set 3088=1", "set 3096=1"}},
      {"feeder asked", {.Handling = {1, 2}, .FeederPages = 2}, {.Source = "feeder"}, 2, "", {"set 3088=1"}},
      {"duplex feeder", {.Handling = {1, 2, 5}, .FeederPages = 4}, {.Duplex = true}, 4, "", {"set 3088=5"}},
      {"duplex on a one-sided feeder",
       {.Handling = {1, 2}, .FeederPages = 2},
       {.Source = "feeder", .Duplex = true},
       2,
       "",
       {"set 3088=1"}},
      {"empty feeder", {.Handling = {1, 2}}, {.Duplex = false}, 0, "no paper in the document feeder", {}},
      {"empty feeder in exception information",
       {.Handling = {2}, .TransferErrors = {{0, kPaperEmpty}}},
       {},
       0,
       "no paper in the document feeder",
       {}},
      {"first transfer fails",
       {.Handling = {2}, .TransferErrors = {{0, kDeviceBusy}}},
       {},
       0,
       "the scanner did not return a page: transfer failed",
       {}},
      {"later transfer fails: the batch ends",
       {.Handling = {1}, .FeederPages = 9, .TransferErrors = {{2, kGeneralError}}},
       {.Duplex = false},
       2,
       "",
       {}},
      {"jam after pages: the error, the pages kept",
       {.Handling = {1}, .FeederPages = 9, .TransferErrors = {{2, kPaperJam}}},
       {.Duplex = false},
       2,
       "the scanner did not return a page: transfer failed",
       {}},
      {"cover opened after pages",
       {.Handling = {1}, .FeederPages = 9, .TransferErrors = {{1, kCoverOpen}}},
       {.Duplex = false},
       1,
       "the scanner did not return a page: transfer failed",
       {}},
      {"jam at the first page",
       {.Handling = {1}, .FeederPages = 9, .TransferErrors = {{0, kPaperJam}}},
       {.Duplex = false},
       0,
       "the scanner did not return a page: transfer failed",
       {}},
      {"flatbed-only scanner without document handling", {.FeederPages = 0}, {.Duplex = false}, 1, "", {}},
      {"document handling refused", {.Handling = {4}}, {.Source = "feeder"}, 1, "", {"refuse 3088=1"}},
      {"model that never feeds",
       {.Id = "USB\\VID_03F0&PID_HP006F20", .Handling = {1, 2, 5}, .FeederPages = 9},
       {.Source = "feeder", .Duplex = true},
       1,
       "",
       {"set 3088=2"}},
      {"no first item", {.Handling = {2}, .NoItem = true}, {}, 0, "the scanner has no scan source", {}},
      {"first page cannot be saved", {.Handling = {2}, .SaveFails = {0}}, {}, 0, "save page: disk full", {}},
      {"save fails after pages",
       {.Handling = {1}, .FeederPages = 5, .SaveFails = {2}},
       {.Duplex = false},
       2,
       "save page: disk full",
       {}},
      {"driver crashes after a page",
       {.Handling = {1}, .FeederPages = 5, .TransferThrows = {1}},
       {.Duplex = false},
       1,
       "WIA: driver crashed",
       {}},
      {"intent and resolution",
       {.Handling = {2}},
       {.DPI = 300, .PixelType = "Gray"},
       1,
       "",
       {"set 4104=32", "set 6146=2", "set 6147=300", "set 6148=300"}},
      {"black and white", {.Handling = {2}}, {.PixelType = "BlackWhite"}, 1, "", {"set 6146=4"}},
      {"colour", {.Handling = {2}}, {.PixelType = "RGB"}, 1, "", {"set 6146=1"}},
  };
  // Tracing handlingChoices: with nothing asked and no remembered handling the order is 5, 4, 1,
  // 2, which is why the journal shows 5 and 4 refused before 1 is set. Duplex false gives only 1,
  // 2. A later failed transfer that is neither a jam nor an open cover ends the batch with
  // success; a jam or an open cover is an error after any number of pages. A refused or absent
  // document-handling choice leaves chosen at 0, so one page is taken. The id containing
  // "HP006F20" is pinned to flatbed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device.Id.empty()) c.device.Id = "dev";
    c.device.Name = "Scanner";
    Fixture f({c.device});
    auto o = f.scan(c.device.Id, c.settings);
    EXPECT_EQ(static_cast<int>(o.pages.size()), c.pages);
    for (int i = 0; i < static_cast<int>(o.pages.size()); ++i) {
      EXPECT_EQ(o.indexes[i], i);
      EXPECT_EQ(o.pages[i], c.device.Id + " page " + std::to_string(i));
    }
    if (c.error.empty()) {
      EXPECT_TRUE(o.result) << o.result.error().Message();
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_THAT(o.result.error().Message(), ::testing::StartsWith(c.error));
      if (c.error == "no paper in the document feeder") {
        EXPECT_TRUE(o.result.error().Is(NoPaper()));
      }
    }
    for (const auto& e : c.journal) EXPECT_THAT(f.automation->Journal(), Contains(e));
    // Resolution is written only when DPI is above zero, so a zero DPI leaves the device's value
    // untouched.
    if (c.settings.DPI == 0) {
      EXPECT_THAT(f.automation->Journal(), Not(Contains(::testing::StartsWith("set 6147"))));
    }
    // Nothing is left behind in the temporary folder, whatever the outcome.
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));
    // The back end keeps serving after any of these.
    EXPECT_TRUE(f.wia->List(base::Context::Background()));
  }
}

// connect fails before any item is touched, so no transfer is recorded.
TEST(WiaScan, UnknownDeviceTransfersNothing) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {2}}});
  auto o = f.scan("B", {});
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().Is(NotFound()));
  EXPECT_EQ(f.count("transfer A"), 0);
}

// The folder's mode is 0700 because makeScanFolder sets it with chmod after mkdir, and its name
// starts with "vtmwia-".
TEST(WiaScan, PageFilesArePrivateAndGoneAfterTheCallback) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {1}, .FeederPages = 2}});
  std::vector<fs::path> paths;
  auto o = f.scan("A", {.Duplex = false}, base::Context::Background(), [&](const Page& p) {
    paths.push_back(p.Path);
    auto folder = p.Path.parent_path();
    EXPECT_EQ(folder.parent_path(), f.tmp.path());
    EXPECT_TRUE(folder.filename().string().starts_with("vtmwia-"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  });
  ASSERT_TRUE(o.result);
  ASSERT_EQ(paths.size(), 2u);
  // "%06d-%d.jpg": the page number, then the time in nanoseconds.
  for (int i = 0; i < 2; ++i) {
    std::string name = paths[i].filename().string();
    std::string head = "00000" + std::to_string(i) + "-";
    ASSERT_TRUE(name.starts_with(head) && name.ends_with(".jpg")) << name;
    std::string nanos = name.substr(head.size(), name.size() - head.size() - 4);
    // A nanosecond count since the epoch has more than 15 digits at any present-day clock reading.
    EXPECT_GT(nanos.size(), 15u);
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(p));
}

// The first scan leaves handling_["A"] at 1. The second asks nothing, so the remembered 1 heads
// the choices; the device takes it, and the empty feeder fails the first transfer with NoPaper.
TEST(WiaScan, RememberedHandlingYieldsToAnExplicitRequest) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {1, 2}, .FeederPages = 100}});
  EXPECT_EQ(f.scan("A", {.Duplex = false}).pages.size(), 100u);  // the feeder, emptied
  // Nothing asked: the feeder the device took last time is tried first (and is empty now).
  auto again = f.scan("A", {});
  ASSERT_FALSE(again.result);
  EXPECT_TRUE(again.result.error().Is(NoPaper()));
  // An explicit flatbed request is not overridden by the remembered feeder.
  auto flat = f.scan("A", {.Source = "flatbed"});
  ASSERT_TRUE(flat.result);
  EXPECT_EQ(flat.pages.size(), 1u);
  // Nor is an explicit duplex choice, even a "no".
  auto journalBefore = f.automation->Journal().size();
  (void)f.scan("A", {.Duplex = false});
  auto j = f.automation->Journal();
  std::vector<std::string> tail(j.begin() + journalBefore, j.end());
  EXPECT_THAT(tail, Not(Contains("set 3088=2")));
  EXPECT_THAT(tail, Contains("set 3088=1"));
}

// Stop during the first page's callback sets stopping_, and the check after ++pages ends the loop.
// Single-sided, that is at 1 page; with duplex handling 5 the count must be even, so one more page
// finishes the sheet at 2.
TEST(WiaScan, StopEndsAtTheNextPageButFinishesADuplexSheet) {
  struct Case {
    std::vector<std::int64_t> handling;
    std::optional<bool> duplex;
    int want;
  } cases[] = {{{1}, false, 1}, {{5}, true, 2}};
  for (const auto& c : cases) {
    Fixture f({{.Id = "A", .Name = "A", .Handling = c.handling, .FeederPages = 10}});
    auto o = f.scan("A", {.Duplex = c.duplex}, base::Context::Background(), [&](const Page& p) {
      if (p.Index == 0) {
        EXPECT_TRUE(f.wia->Stop("A"));
      }
    });
    ASSERT_TRUE(o.result);
    EXPECT_EQ(static_cast<int>(o.pages.size()), c.want);
  }
}

// The context is already done, but run's first wait is satisfied by the idle thread, so the work
// is handed over anyway. pageLoop sees ctx.Done before the first transfer and marks the scan
// stopping, so the loop ends after that page.
TEST(WiaScan, CancelledBeforeTheFirstPageStillDeliversIt) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {1}, .FeederPages = 10}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The thread is free, so the work is handed over; the page being started is still transferred.
  auto o = f.scan("A", {.Duplex = false}, ctx);
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(o.pages.size(), 1u);
}

// Cancelling in page 1's callback is noticed at the top of the next pass, which marks the scan
// stopping but still transfers page 2 before ending: 3 pages.
TEST(WiaScan, CancelDuringAScanEndsAfterTheCurrentPage) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {1}, .FeederPages = 10}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = f.scan("A", {.Duplex = false}, ctx, [&](const Page& p) {
    if (p.Index == 1) cancel();
  });
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.pages.size(), 3u);  // the page being started when the cancel is seen is still transferred
}

// A stopping agent's abort cuts the page under way from its own thread and delivers nothing
// after it: not that page, not the next, also when the abort comes before the scan begins or
// between two pages.
TEST(WiaScan, AbortCutsThePageUnderWayAndDeliversNoMore) {
  // Before the scan, Scan's try_emplace keeps the earlier abort, and the first isAborted check in
  // the loop ends the scan before any transfer. After the first page, the abort is seen at the top
  // of the second pass, with one transfer made. During the second transfer, Abort calls Cancel on
  // the item from the aborter thread, and the check after Transfer drops that page: two transfers,
  // one page.
  enum When { kBeforeTheScan, kAfterTheFirstPage, kDuringTheSecondTransfer };
  struct Case {
    When when;
    int pages, transfers;
  } cases[] = {{kBeforeTheScan, 0, 0}, {kAfterTheFirstPage, 1, 1}, {kDuringTheSecondTransfer, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Fixture f({{.Id = "A", .Name = "A", .Handling = {1}, .FeederPages = 10, .TransferHangs = {1}}});
    if (c.when == kBeforeTheScan) {
      EXPECT_TRUE(f.wia->Abort("A"));
    }
    std::jthread aborter;
    if (c.when == kDuringTheSecondTransfer) {
      aborter = std::jthread([&] {
        ASSERT_TRUE(f.automation->WaitTransfer("A", 1, std::chrono::seconds(60)));
        EXPECT_TRUE(f.wia->Abort("A"));
      });
    }
    auto o = f.scan("A", {.Duplex = false}, base::Context::Background(), [&](const Page& p) {
      if (c.when == kAfterTheFirstPage && p.Index == 0) {
        EXPECT_TRUE(f.wia->Abort("A"));
      }
    });
    // Resetting the jthread joins the aborter before the result is checked.
    aborter = {};
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().Is(base::Canceled())) << o.result.error().Message();
    EXPECT_EQ(static_cast<int>(o.pages.size()), c.pages);
    EXPECT_EQ(f.count("transfer A"), c.transfers);
    // The page folder goes with the scan.
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));
  }
}

// The page callback runs inside the scan's work on the automation thread, so blocking it keeps
// busy_ set and every other run waits.
TEST(WiaThread, OneThreadServesEveryCallerAndAScanHoldsOthersBack) {
  Fixture f({{.Id = "A", .Name = "A", .Handling = {1}, .FeederPages = 3}, {.Id = "B", .Name = "B", .Handling = {2}}});
  std::promise<void> inPage;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> listDone{false};
  std::future<base::Result<std::vector<scan::Device>>> list;
  std::jthread scanner([&] {
    (void)f.scan("A", {.Duplex = false}, base::Context::Background(), [&](const Page& p) {
      if (p.Index != 0) return;
      inPage.set_value();
      released.wait();
    });
  });
  inPage.get_future().wait();
  // Stop takes only the state lock; it is never held up by the scan.
  EXPECT_TRUE(f.wia->Stop("A"));
  // A caller whose context ends while it waits gives up promptly.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel from another thread fires OnDone, which wakes the waiting List; its context is done
  // while the thread is busy, so run returns Canceled without handing the work over.
  std::jthread canceller([&] { cancel(); });
  auto given_up = f.wia->List(ctx);
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().Is(base::Canceled()));
  // Another caller waits for the scan.
  list = std::async(std::launch::async, [&] {
    auto r = f.wia->List(base::Context::Background());
    listDone = true;
    return r;
  });
  // This List waits with a context that never ends, so it is still blocked after 100 ms and
  // returns only once the scan is released.
  EXPECT_EQ(list.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(listDone);
  release.set_value();
  scanner.join();
  auto r = list.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  // Every automation call, from scans and lists alike, was seen on one thread, and not the test's
  // own.
  EXPECT_EQ(f.automation->Threads().size(), 1u);
  EXPECT_NE(*f.automation->Threads().begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quillpost::scan::wia
