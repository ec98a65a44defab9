/*
 * Drives Agent::Scan against a scripted back end and scripted page analysis. It checks delivery
 * order, the worker pool's size and back-pressure, and how blank, failed and missing pages are
 * counted. It also checks each ending's outcome and error, stopping, per-device busy checks, the
 * settings merge, per-page options, result keys and cached files, barcode rules, OCR hooks and
 * barcode telemetry. Each test builds a ScanFixture that wires these fakes and a logger into an
 * Agent, and reads the scan's figures from its "scan finished" record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/agent/fixtures_test.h"
#include "testing/fakeserver/fake_server.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An agent with a scripted back end and fake analysis, signed out, logging into `records`.
struct ScanFixture {
  TempStore store;
  ScriptedBackend backend;
  FakeAnalysis analysis;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  Agent agent;

  // The pool tests expect processors minus one workers, and never fewer than one: 4 gives 3, 2
  // gives 1, 1 gives 1.
  explicit ScanFixture(unsigned processors = 4) {
    agent.Config = store.store.get();
    agent.Backend = &backend;
    agent.Analyze = analysis.Func();
    agent.Processors = processors;
    agent.Log = log::Logger(records);
    // This loader always answers that there is no usable rule, so pages get null rules unless a
    // test replaces it.
    agent.LoadRules = [](const base::Context&, const session::Session&) -> base::Result<RulesPtr> { return nullptr; };
  }

  // Runs a scan and returns the delivered page indexes.
  std::vector<int> run(const ScanOptions& opts, ScanResult* out = nullptr,
                       const base::Context& ctx = base::Context::Background()) {
    std::vector<int> order;
    std::mutex mu;
    auto r = agent.Scan(ctx, "dev", opts, [&](const Page& p) {
      std::lock_guard lock(mu);
      order.push_back(p.Index);
    });
    if (out) *out = r;
    return order;
  }

  log::Record finished() {
    // Exactly one record is expected per fixture. When there is none, an empty record is returned,
    // so later attribute reads see empty text.
    auto all = records->With("scan finished");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? log::Record{} : all.back();
  }
};

TEST(AgentScan, DeliversInPageOrderWhenPagesFinishOutOfOrder) {
  ScanFixture f(4);  // three workers
  for (int i = 0; i < 3; ++i) {
    f.backend.pages.push_back(DataPage(i));
    // A gated script keeps that page's analysis running until the test opens its gate, so the test
    // decides the order in which pages finish.
    f.analysis.scripts["page:" + std::to_string(i)] = Script{.gated = true};
  }
  std::vector<int> order;
  std::mutex mu;
  Counter delivered;
  std::jthread scanning([&] {
    f.agent.Scan(base::Context::Background(), "dev", {}, [&](const Page& p) {
      {
        std::lock_guard lock(mu);
        order.push_back(p.Index);
      }
      delivered.Add();
    });
  });
  // All three pages are in analysis at once, one per worker.
  ASSERT_TRUE(f.analysis.running.WaitFor(3));
  f.analysis.gates.Open(2);
  // Page 2 is done, but nothing may go out before page 0.
  f.analysis.gates.Open(0);
  // Opening page 0 releases exactly one delivery, because page 2 still waits for page 1.
  ASSERT_TRUE(delivered.WaitFor(1));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(order, ElementsAre(0));
  }
  f.analysis.gates.Open(1);
  // Page 1's gate releases pages 1 and 2, in that order.
  scanning.join();
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

TEST(AgentScan, PoolBoundByProcessorCount) {
  struct Case {
    unsigned processors;
    int workers;
  };
  // Each case pairs a processor count with the number of workers expected from it.
  for (const Case& c : {Case{4, 3}, Case{2, 1}, Case{1, 1}, Case{8, 7}}) {
    ScanFixture f(c.processors);
    for (int i = 0; i < 10; ++i) {
      f.backend.pages.push_back(DataPage(i));
      f.analysis.scripts["page:" + std::to_string(i)] = Script{.gated = true};
    }
    std::jthread scanning([&] { f.run({}); });
    // With every page gated, exactly that many analyses start.
    ASSERT_TRUE(f.analysis.running.WaitFor(c.workers)) << c.processors;
    // Every worker is busy: the back end is held in its next page callback.
    EXPECT_TRUE(f.backend.returned.WaitFor(c.workers));
    // The pause gives the back end time to return one more page, if the pool wrongly let one
    // through.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.backend.returned.Get(), c.workers) << c.processors;
    f.analysis.gates.OpenAll();
    scanning.join();
    // The highest number of analyses seen at once equals the worker count.
    EXPECT_EQ(f.analysis.Max(), c.workers) << c.processors;
  }
}

TEST(AgentScan, SlowFirstPageHoldsTheBackEnd) {
  // Later pages finish but cannot be delivered; the reorder buffer stays bounded by making the
  // back end wait rather than piling pages up.
  ScanFixture f(3);  // two workers, a window of four pages
  for (int i = 0; i < 12; ++i) f.backend.pages.push_back(DataPage(i));
  f.analysis.scripts["page:0"] = Script{.gated = true};
  std::vector<int> order;
  std::jthread scanning([&] { order = f.run({}); });
  // Page 0 is held. Pages behind it finish but cannot be delivered, and the back end gets through
  // at most four page callbacks.
  ASSERT_TRUE(f.backend.returned.WaitFor(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(f.backend.returned.Get(), 4);
  f.analysis.gates.Open(0);
  scanning.join();
  EXPECT_EQ(order.size(), 12u);
  // Once page 0's gate opens, all twelve pages go out in index order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(AgentScan, BlankFailedAndMissingPages) {
  ScanFixture f;
  // Index 5 names a file that does not exist and carries no data, so reading it fails.
  f.backend.pages = {DataPage(0), DataPage(1), DataPage(2), DataPage(4),
                     scan::Page{5, "/nonexistent/page-5.jpg", "", false}};
  f.analysis.scripts["page:0"] = Script{.blank = true};
  f.analysis.scripts["page:2"] = Script{.error = "decode page: broken"};
  ScanResult r;
  auto order = f.run({}, &r);
  // Page 0 is blank, page 2 fails in analysis and page 5 fails to read.
  EXPECT_THAT(order, ElementsAre(1, 4));  // index 3 never came and holds nothing back
  // Two pages were delivered, so the two failures add no error and the outcome stays ok.
  EXPECT_FALSE(r.Err.has_value());
  ASSERT_EQ(r.Results.size(), 2u);
  auto rec = f.finished();
  EXPECT_EQ(AttrText(rec, "outcome"), "ok");
  EXPECT_EQ(AttrText(rec, "pages"), "2");
  EXPECT_EQ(AttrText(rec, "blank"), "1");
  EXPECT_EQ(AttrText(rec, "failed"), "2");
  EXPECT_EQ(f.records->With("page failed").size(), 2u);
}

// A page that cannot be read is named in the log: its number and, when it came as a file (the
// folder scanner's pages do), its file.
TEST(AgentScan, UnreadablePagesAreNamed) {
  ScanFixture f;
  qp_testing::TempDir dir;
  std::vector<scan::Page> pages;
  for (int i = 0; i < 4; ++i) {
    const auto path = dir / ("scan-" + std::to_string(i) + ".jpg");
    // Index 2 has a path but no file, so reading fails and the page completes with that error
    // without being analysed.
    if (i != 2) qp_testing::WriteFile(path, "page:" + std::to_string(i));  // the third file vanished
    pages.push_back(scan::Page{i, path.string(), "", false});
  }
  f.backend.pages = pages;
  f.analysis.scripts["page:1"] = Script{.error = "decode page: not a JPEG"};
  ScanResult r;
  EXPECT_THAT(f.run({}, &r), ElementsAre(0, 3));
  EXPECT_FALSE(r.Err.has_value()) << "two pages were scanned; the reply is their list";
  auto failed = f.records->With("page failed");
  ASSERT_EQ(failed.size(), 2u);
  // The log numbers pages from one, so index 1 is page 2. Its file is the path the back end
  // reported.
  EXPECT_EQ(AttrText(failed[0], "page"), "2");
  EXPECT_EQ(AttrText(failed[0], "file"), pages[1].Path);
  EXPECT_EQ(AttrText(failed[0], "error"), "decode page: not a JPEG");
  EXPECT_EQ(AttrText(failed[1], "page"), "3");
  EXPECT_EQ(AttrText(failed[1], "file"), pages[2].Path);
  // Index 2's error comes from reading the missing file, so its exact text is not checked.
  EXPECT_NE(AttrText(failed[1], "error"), "");
  EXPECT_EQ(AttrText(f.finished(), "failed"), "2");
}

TEST(AgentScan, GapDoesNotHoldLaterPages) {
  ScanFixture f;
  // No page 1 ever comes. holdUntilStopped keeps the back end scanning until StopScan, so both
  // deliveries must happen while it still runs.
  f.backend.pages = {DataPage(0), DataPage(2)};
  f.backend.holdUntilStopped = true;
  Counter delivered;
  std::jthread scanning(
      [&] { f.agent.Scan(base::Context::Background(), "dev", {}, [&](const Page&) { delivered.Add(); }); });
  // Both pages go out while the back end is still scanning.
  EXPECT_TRUE(delivered.WaitFor(2));
  // Stops the held back end so the scanning thread can end and be joined.
  f.agent.StopScan("dev");
}

TEST(AgentScan, OutcomeTable) {
  struct Case {
    std::string name;
    std::vector<scan::Page> pages;
    std::map<std::string, Script> scripts;
    std::optional<base::Error> backendErr;
    bool cancelFirst = false;
    std::string outcome;
    std::string errText;  // "" for none
    bool userError = false;
  };
  const base::Error other("scanner jammed");
  // In "only blank" no page is delivered but one is blank, so the outcome is ok rather than
  // no_pages. A NoPaper error wrapped with a prefix still becomes the no-pages text. Busy and
  // NotFound become user errors carrying the back end's message, while any other back-end error
  // keeps its own kind.
  const std::vector<Case> cases = {
      {"no pages", {}, {}, std::nullopt, false, "no_pages", std::string(kNoPagesText), true},
      {"only blank", {DataPage(0)}, {{"page:0", Script{.blank = true}}}, std::nullopt, false, "ok", ""},
      {"no paper",
       {},
       {},
       base::Error::Wrap("feeder: ", scan::NoPaper()),
       false,
       "no_pages",
       std::string(kNoPagesText),
       true},
      {"caller cancelled", {}, {}, std::nullopt, true, "canceled", "context canceled"},
      {"device busy", {}, {}, base::Error::Wrap("wia: ", scan::Busy()), false, "error", "wia: scanner is busy", true},
      {"not found", {}, {}, scan::NotFound(), false, "error", "scanner not found", true},
      {"other error", {DataPage(0)}, {}, other, false, "error", "scanner jammed"},
      {"pages", {DataPage(0), DataPage(1)}, {}, std::nullopt, false, "ok", ""},
      // Pages that could not be read are told where the reply has room: in an error's text.
      {"only unreadable pages",
       {DataPage(0), DataPage(1)},
       {{"page:0", Script{.error = "decode page: broken"}}, {"page:1", Script{.error = "decode page: broken"}}},
       std::nullopt,
       false,
       "error",
       "2 pages could not be read. Scan the pages again.",
       true},
      {"error and an unreadable page",
       {DataPage(0), DataPage(1)},
       {{"page:0", Script{.error = "decode page: broken"}}},
       other,
       false,
       "error",
       "scanner jammed. 1 page could not be read."},
      {"busy device and an unreadable page",
       {DataPage(0)},
       {{"page:0", Script{.error = "decode page: broken"}}},
       scan::Busy(),
       false,
       "error",
       "scanner is busy. 1 page could not be read.",
       true},
  };
  // In the unreadable cases the failure count is appended to the error's text after ". ", and the
  // busy case shows that the user-error kind survives this. With no error and no delivered page,
  // the unreadable text alone becomes a user error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    f.backend.pages = c.pages;
    f.backend.result = c.backendErr;
    f.analysis.scripts = c.scripts;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the scan starts, the scan ends as canceled with base::Canceled's text.
    if (c.cancelFirst) cancel();
    ScanResult r;
    f.run({}, &r, ctx);
    auto rec = f.finished();
    EXPECT_EQ(AttrText(rec, "outcome"), c.outcome);
    if (c.errText.empty()) {
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Message();
      EXPECT_EQ(AttrText(rec, "error"), "");
    } else {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Message(), c.errText);
      EXPECT_EQ(r.Err->As<UserError>() != nullptr, c.userError);
      EXPECT_EQ(AttrText(rec, "error"), c.errText);
    }
    // Whatever the ending, the device is released.
    EXPECT_FALSE(f.agent.Scanning());
  }
}

TEST(AgentScan, StoppedScanIsCanceledNeverNoPages) {
  // Even when the back end reports no paper, a scan that StopScan ended is canceled, not "no
  // pages".
  for (bool backendSaysNoPaper : {false, true}) {
    ScanFixture f;
    f.backend.holdUntilStopped = true;
    if (backendSaysNoPaper) f.backend.result = scan::NoPaper();
    ScanResult r;
    std::jthread scanning([&] { f.run({}, &r); });
    // Waiting for the back end to start ensures the device is registered, so StopScan has a scan
    // to cancel.
    ASSERT_TRUE(f.backend.started.WaitFor(1));
    EXPECT_TRUE(f.agent.Scanning());
    f.agent.StopScan("dev");
    scanning.join();
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Err->Is(base::Canceled()));
    EXPECT_EQ(AttrText(f.finished(), "outcome"), "canceled");
    // StopScan also calls the back end's Stop, once.
    EXPECT_EQ(f.backend.stops.Get(), 1);
    EXPECT_FALSE(f.agent.Scanning());
  }
}

// The agent's stop cuts a running scan through the back end's abort, delivers none of the pages
// still being analysed, answers in words, and refuses every later scan the same way.
TEST(AgentScan, EndScansCutsTheScanDeliversNoMoreAndRefusesNewOnes) {
  ScanFixture f;
  f.backend.holdUntilStopped = true;
  for (int i = 0; i < 2; ++i) f.backend.pages.push_back(DataPage(i));
  // Page 1's analysis stays open until after EndScans, so its result arrives after the stop.
  f.analysis.scripts["page:1"] = Script{.gated = true};
  ScanResult r;
  std::vector<int> order;
  std::jthread scanning([&] { order = f.run({}, &r); });
  ASSERT_TRUE(f.analysis.running.WaitFor(2));
  // EndScans aborts the back end and cancels the scan, and the reply becomes the stopping text as
  // a user error.
  f.agent.EndScans();
  f.analysis.gates.Open(1);
  scanning.join();
  EXPECT_EQ(f.backend.aborts.Get(), 1);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), kStoppingText);
  EXPECT_NE(r.Err->As<UserError>(), nullptr);
  EXPECT_EQ(AttrText(f.finished(), "outcome"), "canceled");
  // Page 0 may have gone out before the stop; page 1, analysed after it, never does.
  EXPECT_THAT(order, ::testing::Not(::testing::Contains(1)));
  EXPECT_FALSE(f.agent.Scanning());

  // Once EndScans has run, a new scan is refused with the same stopping text.
  auto later = f.agent.Scan(base::Context::Background(), "dev", {}, nullptr);
  ASSERT_TRUE(later.Err.has_value());
  EXPECT_EQ(later.Err->Message(), kStoppingText);
  EXPECT_EQ(f.backend.started.Get(), 1);  // the back end was not asked again
}

TEST(AgentScan, BusyPerDeviceAndFreedOnEveryPath) {
  ScanFixture f;
  f.backend.holdUntilStopped = true;
  std::jthread first([&] { f.agent.Scan(base::Context::Background(), "dev", {}, nullptr); });
  ASSERT_TRUE(f.backend.started.WaitFor(1));
  // A second scan on the same device while the first runs is refused with the busy text.
  auto second = f.agent.Scan(base::Context::Background(), "dev", {}, nullptr);
  ASSERT_TRUE(second.Err.has_value());
  EXPECT_EQ(second.Err->Message(), "Scanner is busy");
  EXPECT_NE(second.Err->As<UserError>(), nullptr);
  EXPECT_EQ(f.backend.started.Get(), 1);  // the back end was not asked
  // The refused scan writes its own "scan finished" record with outcome error; the first scan has
  // not written one yet.
  auto busy = f.records->With("scan finished");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(AttrText(busy[0], "outcome"), "error");

  f.agent.StopScan("dev");
  first.join();
  EXPECT_FALSE(f.agent.Scanning());

  // Freed after a refused direct-upload session and after a back-end error.
  ScanOptions bad;
  bad.DirectUpload = true;
  bad.Token = "t";
  // The ftp URL fails the direct-upload session's validation after the device was taken, so this
  // checks that the device is released on that early return.
  bad.BaseUrl = "ftp://example.com";
  auto r = f.agent.Scan(base::Context::Background(), "dev", bad, nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Message().starts_with("Direct upload: ")) << r.Err->Message();
  EXPECT_FALSE(f.agent.Scanning());
  f.backend.holdUntilStopped = false;
  // A plain back-end error returned at once is the last path checked.
  f.backend.result = base::Error("boom");
  EXPECT_TRUE(f.agent.Scan(base::Context::Background(), "dev", {}, nullptr).Err.has_value());
  EXPECT_FALSE(f.agent.Scanning());
}

TEST(AgentScan, TwoDevicesInParallel) {
  ScanFixture f;
  f.backend.holdUntilStopped = true;
  // Different devices do not block each other, so both back ends start.
  std::jthread a([&] { f.agent.Scan(base::Context::Background(), "a", {}, nullptr); });
  std::jthread b([&] { f.agent.Scan(base::Context::Background(), "b", {}, nullptr); });
  EXPECT_TRUE(f.backend.started.WaitFor(2));
  // Stopping both scans lets their threads end and be joined.
  f.agent.StopScan("a");
  f.agent.StopScan("b");
}

TEST(AgentScan, SettingsMergeAsTheBackEndSeesIt) {
  struct Case {
    std::string name;
    std::optional<scan::Settings> saved;
    double dpi;
    std::string optionSize, requestSize;
    bool enforce;
    int wantDPI;
    std::string wantSize;
  };
  // Saved settings win unless the request is enforced. When neither gives a DPI, 200 fills in, and
  // a DPI of zero or less counts as unset, so -5 also ends at 200; 1e12 saturates to the largest
  // int. The option's size wins over the request's, and a saved size wins unless enforced.
  const std::vector<Case> cases = {
      {"saved wins", scan::Settings{.DPI = 300}, 150, "", "", false, 300, ""},
      {"enforced request wins", scan::Settings{.DPI = 300}, 150, "", "", true, 150, ""},
      {"neither", std::nullopt, 0, "", "", false, 200, ""},
      {"zero or less is unset", std::nullopt, -5, "", "", false, 200, ""},
      {"huge saturates", std::nullopt, 1e12, "", "", false, 2147483647, ""},
      {"request size", std::nullopt, 0, "", "A4", false, 200, "A4"},
      {"option size first", std::nullopt, 0, "Letter", "A4", false, 200, "Letter"},
      {"saved size wins", scan::Settings{.Size = "Legal"}, 0, "", "A4", false, 200, "Legal"},
      {"enforced size", scan::Settings{.Size = "Legal"}, 0, "", "A4", true, 200, "A4"},
      {"saved fills gaps", scan::Settings{.DPI = 600, .PixelType = "Gray"}, 0, "", "", true, 600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    if (c.saved) {
      ASSERT_TRUE(f.agent.SetDeviceSettings("dev", *c.saved));
    }
    ScanOptions o;
    o.ScanOption.DPI = Number(c.dpi);
    o.ScanOption.Size = c.optionSize;
    o.Size = c.requestSize;
    o.ScanOption.Enforce = c.enforce;
    f.run(o);
    auto seen = f.backend.Settings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].DPI, c.wantDPI);
    EXPECT_EQ(seen[0].Size, c.wantSize);
    // Duplex stays unset when nothing sets it.
    EXPECT_FALSE(seen[0].Duplex.has_value());
    // The logged dpi is the merged value the back end received.
    EXPECT_EQ(AttrText(f.finished(), "dpi"), std::to_string(c.wantDPI));
  }
}

TEST(AgentScan, PageOptionsFromTheRequest) {
  ScanFixture f;
  // Page 2 arrives with its data inline and its own auto-crop flag set.
  f.backend.pages = {DataPage(0), DataPage(1), scan::Page{2, {}, "page:2", true}};
  ScanOptions o;
  o.Mode = "first";
  o.Barcodes = {"Code128"};
  o.AutoCrop = true;  // not the page's flag
  o.ScanOption.BarcodeEffort = "Thorough";
  struct Case {
    double in;
    int want;
  };
  // Each threshold runs in a fresh fixture, because the analysis records every page it sees. The
  // expected MinStdDev is as listed, for example 80 gives 0 and -5 gives -1.
  for (const Case& c : {Case{80, 0}, Case{-5, -1}, Case{30, 30}, Case{50, 50}, Case{0, 0}}) {
    o.BlankThreshold = Number(c.in);
    ScanFixture g;
    g.backend.pages = f.backend.pages;
    g.run(o);
    auto seen = g.analysis.Seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s.MinStdDev, c.want) << c.in;
  }
  f.run(o);
  auto seen = f.analysis.Seen();
  ASSERT_EQ(seen.size(), 3u);
  // Sorting by SkipBarcodes puts first the single page that reads barcodes; with mode "first" that
  // is page 0.
  std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.SkipBarcodes < b.SkipBarcodes; });
  EXPECT_FALSE(seen[0].SkipBarcodes);  // page 0
  EXPECT_TRUE(seen[1].SkipBarcodes);
  EXPECT_TRUE(seen[2].SkipBarcodes);
  int cropped = 0;
  for (const auto& s : seen) {
    EXPECT_EQ(s.Effort, pipeline::Effort::Thorough);
    EXPECT_EQ(s.Formats, o.Barcodes);
    EXPECT_EQ(s.MaxWidth, 0);
    cropped += s.AutoCrop;
  }
  // Only page 2's own flag turns auto-crop on; the request's AutoCrop does not.
  EXPECT_EQ(cropped, 1);
}

TEST(AgentScan, PageResultsKeysAndBarcodeMiss) {
  ScanFixture f;
  qp_testing::TempDir cache;
  f.agent.CacheDir = cache / "scancache";
  f.agent.Version = "9.8.7";
  f.backend.pages = {DataPage(0), DataPage(1), DataPage(2)};
  pipeline::Barcode b{.Type = "Code128", .Text = "INV-1", .Stage = "zxing"};
  f.analysis.scripts["page:2"] = Script{.barcodes = {b}};
  ScanOptions o;
  o.Barcodes = {"Code128", "QR"};
  o.ScanOption.DPI = Number(300);
  std::vector<Page> pages;
  auto r = f.agent.Scan(base::Context::Background(), "dev", o, [&](const Page& p) {
    pages.push_back(p);
    const_cast<Page&>(p).Result.Content = "inline";  // the results list never keeps content
  });
  ASSERT_EQ(pages.size(), 3u);
  // Each key is the scan's 20-character ID followed by the page number, counted from one.
  const std::string id = pages[0].Result.Key.substr(0, 20);
  EXPECT_EQ(id.size(), 20u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].Result.Key, id + std::to_string(i + 1));
    // Each page's image is written into the cache directory as "Scan-<key>.jpg".
    EXPECT_EQ(qp_testing::ReadFile(f.agent.CacheDir / ("Scan-" + id + std::to_string(i + 1) + ".jpg")),
              "jpeg of page:" + std::to_string(i));
  }
  // The cache directory is created with permissions for its owner only.
  EXPECT_EQ((std::filesystem::status(f.agent.CacheDir).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  EXPECT_THAT(pages[2].Result.Barcodes, ElementsAre("Code128:INV-1"));
  EXPECT_THAT(pages[1].Result.Barcodes, IsEmpty());
  EXPECT_EQ(pages[1].Result.BarcodeMiss, "");  // only the first page carries a miss
  // Page 0 is first and has no barcode, so it carries the miss record, with its JSON keys in
  // alphabetical order.
  auto miss = base::ParseJson(pages[0].Result.BarcodeMiss).value();
  std::vector<std::string> keys;
  for (auto it = miss.begin(); it != miss.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("agent", "decoder", "dpi", "effort", "h", "ms", "stddev", "types", "w"));
  EXPECT_TRUE(pages[0].Result.BarcodeMiss.starts_with("{\"agent\":\"9.8.7\",\"decoder\":\"zxing-cpp\",\"dpi\":300"));
  for (const auto& res : r.Results) EXPECT_EQ(res.Content, "");
  auto rec = f.finished();
  EXPECT_EQ(AttrText(rec, "barcode_pages"), "1");
  EXPECT_EQ(AttrText(rec, "first_page_miss"), "true");
  // The attributes appear in this order, with no "error" because the scan succeeded.
  EXPECT_THAT(AttrKeys(rec), ElementsAre("device", "outcome", "pages", "blank", "failed", "barcode_pages",
                                         "first_page_miss", "upload_failed", "direct_upload", "mode", "dpi", "effort",
                                         "blank_threshold", "enforce", "ms"));
}

// Each page takes the organisation's barcode rules as cached when its analysis starts and never
// waits for them: rules loaded while a scan runs serve its remaining pages.
TEST(AgentScan, BarcodeRulesFromTheCacheForEachPage) {
  enum class Arrival { BeforeScan, AfterFirstPage, Never };
  struct Case {
    std::string name;
    Arrival arrival;
    std::vector<bool> withRules;  // per page
  };
  const std::vector<Case> cases = {
      {"loaded before the scan", Arrival::BeforeScan, {true, true, true}},
      {"arriving during it", Arrival::AfterFirstPage, {false, true, true}},
      {"never arriving", Arrival::Never, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expressions{"INV-\\d+"};
    RulesPtr rules = pipeline::NewRules(expressions, {});
    Gates load;        // gate 0 lets the load answer
    ScanFixture f(2);  // one worker: each page's analysis starts after the previous one's ended
    f.agent.LoadRules = [&](const base::Context& ctx, const session::Session& s) -> base::Result<RulesPtr> {
      EXPECT_EQ(s.OrgID, "org1");
      // The never-arriving load blocks until its context ends and then fails, so the cache never
      // fills.
      if (c.arrival == Arrival::Never) {
        ctx.Wait();  // until the agent goes
        return base::Fail("server unreachable");
      }
      load.Wait(0);
      return rules;
    };
    ScanOptions o;
    o.Token = "tok";
    o.OrgId = "org1";
    o.Barcodes = {"Code128"};
    const session::Session s = f.agent.ScanSession(o);
    auto loaded = [&] {
      load.Open(0);
      // Polls for up to about ten seconds for the cache to take the rules the gate released.
      for (int i = 0; i < 10000 && f.agent.BarcodeRules(s) == nullptr; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(f.agent.BarcodeRules(s), rules);
    };
    if (c.arrival == Arrival::BeforeScan) {
      (void)f.agent.BarcodeRules(s);
      loaded();
    }
    f.backend.pages = {DataPage(0), DataPage(1), DataPage(2)};
    f.analysis.scripts["page:0"] = Script{.gated = true};
    std::jthread scanning([&] { f.run(o); });
    // Page 0's analysis has started and has already taken the cached rules, which are empty in the
    // last two cases.
    ASSERT_TRUE(f.analysis.running.WaitFor(1));
    // Rules arriving now serve pages 1 and 2, which start on the single worker after page 0's
    // analysis ends.
    if (c.arrival == Arrival::AfterFirstPage) loaded();
    f.analysis.gates.OpenAll();
    scanning.join();
    auto seen = f.analysis.Seen();
    ASSERT_EQ(seen.size(), c.withRules.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Rules.get(), c.withRules[i] ? rules.get() : nullptr) << "page " << i;
    }
  }
}

TEST(AgentScan, DirectUploadWithoutTokenCountsEveryPageAsFailed) {
  ScanFixture f;
  f.backend.pages = {DataPage(0), DataPage(1)};
  ScanOptions o;
  o.DirectUpload = true;
  // Direct upload without a token builds no upload session, so each page counts as an upload
  // failure.
  f.run(o);
  EXPECT_EQ(AttrText(f.finished(), "upload_failed"), "2");
}

}  // namespace
}  // namespace quillpost::agent

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
using ::testing::HasSubstr;
using ::testing::Not;

// Reports availability from a flag and returns fixed answers.
class FakeOCR final : public OCREngine {
 public:
  bool available = true;
  base::Result<void> Available(const base::Context&) override {
    if (!available) return base::Fail("OCR files missing");
    return {};
  }
  base::Result<int> Orientation(const pipeline::Image&) override { return 0; }
  base::Result<std::string> Recognize(const pipeline::Image&) override { return std::string("text"); }
};

TEST(AgentScan, OCRHooksFollowTheRequest) {
  struct Case {
    bool engine, available, withOCR, autoRotate;
    bool orient, text;
  };
  // In order: no engine gives no hooks; an engine with neither option gives none; AutoRotate alone
  // gives orientation only; WithOCR gives orientation and text; an unavailable engine gives
  // neither plus one "OCR unavailable" warning.
  const Case cases[] = {
      {false, true, true, true, false, false}, {true, true, false, false, false, false},
      {true, true, false, true, true, false},  {true, true, true, false, true, true},
      {true, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    ScanFixture f;
    FakeOCR ocr;
    ocr.available = c.available;
    if (c.engine) f.agent.OCR = &ocr;
    f.backend.pages = {DataPage(0)};
    ScanOptions o;
    o.WithOCR = c.withOCR;
    o.AutoRotate = c.autoRotate;
    f.run(o);
    auto seen = f.analysis.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(static_cast<bool>(seen[0].Orient), c.orient);
    EXPECT_EQ(static_cast<bool>(seen[0].OCR), c.text);
    EXPECT_EQ(f.records->With("OCR unavailable").size(), c.engine && !c.available ? 1u : 0u);
  }
}

TEST(AgentScan, BarcodeMetricsOncePerStage) {
  auto server = qp_testing::fakeserver::FakeServer::Start().value();
  sablekit::telemetry::Client telemetry({.URL = server->Origin() + "/telemetry"});
  ScanFixture f;
  f.agent.Telemetry = &telemetry;
  f.backend.pages = {DataPage(0), DataPage(1)};
  // Page 0 reads two barcodes at stage zxing and one at stage retry.
  f.analysis.scripts["page:0"] = Script{.barcodes = {{.Type = "QR", .Text = "a", .Stage = "zxing"},
                                                     {.Type = "QR", .Text = "b", .Stage = "zxing"},
                                                     {.Type = "Code128", .Text = "c", .Stage = "retry"}}};
  ScanOptions o;
  o.OrgId = "org9";
  o.Barcodes = {"QR"};
  f.run(o);
  // Flushing sends the whole batch in one request.
  telemetry.Flush(base::Context::Background());
  auto sent = server->Requests("POST", "/telemetry");
  ASSERT_EQ(sent.size(), 1u);
  auto batch = base::ParseJson(sent[0].body).value();
  std::map<std::string, int> counts;
  for (const auto& item : batch) counts[item["payload"]["name"].get<std::string>()]++;
  // Each stage's read counter is sent once per page however many barcodes it read, and its name is
  // prefixed with the organisation id.
  EXPECT_EQ(counts["org9/barcode_read_zxing_count"], 1);
  EXPECT_EQ(counts["org9/barcode_read_retry_count"], 1);
  // Counted once for this two-page scan, while blank_speed is sent for each of the two pages.
  EXPECT_EQ(counts["org9/barcode_first_page_count"], 1);
  EXPECT_EQ(counts["org9/blank_speed"], 2);
  f.agent.Telemetry = nullptr;
}

}  // namespace
}  // namespace quillpost::agent
