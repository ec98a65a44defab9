#include "src/scan/platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/pipeline/pipeline.h"
#include "src/scan/sane/test_device_test.h"
#include "src/scan/wia/scripted.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"
#include "testing/twainhelper/fake_helper.h"

// SANE's test backend loses its reader's buffer when a scan is cancelled while the reader is
// still winding down; that is the backend's, not ours, and must not fail these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test.so\n"; }

namespace quillpost::scan {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;

struct Dirs final : HelperDirs {
  fs::path d32, d64;
  std::optional<base::Error> fail32;
  base::Result<fs::path> FerrowindDir(const base::Context&) override {
    if (fail32) return base::Fail(*fail32);
    return d32;
  }
  base::Result<fs::path> Ferrowind64Dir(const base::Context&) override { return d64; }
};

std::string ids(const std::vector<Device>& devices) {
  std::string s;
  for (const auto& d : devices)
    s += d.Id + "=" + d.Name + (d.TwainDriver.empty() ? "" : "[" + d.TwainDriver + "]") + ";";
  return s;
}

struct Fixture {
  qp_testing::TempDir tmp;
  std::shared_ptr<Dirs> dirs = std::make_shared<Dirs>();
  std::shared_ptr<qp_testing::LogRecords> logs = std::make_shared<qp_testing::LogRecords>();
  std::shared_ptr<wia::ScriptedAutomation> automation;
  std::unique_ptr<Backend> backend;

  explicit Fixture(bool withDirs = true, bool wide = true) {
    automation = std::make_shared<wia::ScriptedAutomation>(std::vector<wia::ScriptedDevice>{
        {.Id = "WIA-1", .Name = "fi-7160", .Handling = {2}}, {.Id = "WIA-2", .Name = "fi-7180", .Handling = {2}}});
    dirs->d32 = tmp / "ferrow";
    dirs->d64 = tmp / "ferrow64";
    Json scanners = Json::parse(R"([{"Id":"tw-1","Name":"Canon"}])");
    qp_testing::InstallFakeHelper(dirs->d32, "Ferrowind.exe", {{"scanners", scanners}, {"pages", {"p32"}}});
    qp_testing::InstallFakeHelper(dirs->d64, "Ferrowind64.exe", {{"scanners", scanners}, {"pages", {"p64"}}});
    PlatformOptions options;
    options.Automation = automation;
    options.TempDir = tmp.path();
    options.SocketDir = tmp / "sock";
    options.TwainTimes.Poll = std::chrono::milliseconds(20);
    options.Twain64Marker = tmp / "TWAINDSM.dll";
    if (wide) qp_testing::WriteFile(options.Twain64Marker, "");
    backend = NewPlatform(withDirs ? dirs : nullptr, sablekit::log::Logger(logs), options);
  }

  std::vector<std::string> scan(const std::string& id, base::Result<void>* result = nullptr) {
    std::vector<std::string> pages;
    auto r = backend->Scan(base::Context::Background(), id, {},
                           [&](const Page& p) { pages.push_back(qp_testing::ReadFile(p.Path)); });
    if (result != nullptr) *result = r;
    return pages;
  }
};

TEST(Platform, ListsTwainThenWiaAndRoutesById) {
  Fixture f;
  auto list = f.backend->List(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(ids(*list), "tw-1=Canon;tw64-1=Canon (x64);WIA-1=fi-7160[psip];WIA-2=fi-7180;");

  EXPECT_THAT(f.scan("tw-1"), ElementsAre("p32"));
  EXPECT_THAT(f.scan("tw64-1"), ElementsAre("p64"));
  EXPECT_THAT(f.scan("WIA-2"), ElementsAre("WIA-2 page 0"));
  // The 64-bit helper is asked with its own id.
  EXPECT_EQ(Json::parse(qp_testing::HelperRequests(f.dirs->d64).back())["Args"][0], "tw-1");

  auto props = f.backend->Props(base::Context::Background(), "WIA-1");
  ASSERT_TRUE(props);
  EXPECT_FALSE(props->empty());
  for (std::string id : {"twx-1", "tw"}) {
    auto p = f.backend->Props(base::Context::Background(), id);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(NotFound())) << id;
    base::Result<void> r;
    f.scan(id, &r);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(NotFound())) << id;
    EXPECT_TRUE(f.backend->Stop(id)) << id;
  }
  EXPECT_TRUE(f.backend->Stop("WIA-1"));
}

TEST(Platform, WithoutA64BitSourceManagerOrHelpers) {
  struct Case {
    bool dirs, wide;
    std::string listed;
  } cases[] = {
      {true, false, "tw-1=Canon;WIA-1=fi-7160[psip];WIA-2=fi-7180;"},
      {false, false, "WIA-1=fi-7160[psip];WIA-2=fi-7180;"},
  };
  for (const auto& c : cases) {
    Fixture f(c.dirs, c.wide);
    auto list = f.backend->List(base::Context::Background());
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), c.listed);
    auto p = f.backend->Props(base::Context::Background(), "tw64-1");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(NotFound()));
    EXPECT_EQ(qp_testing::HelperStarts(f.dirs->d64), 0);
  }
}

TEST(Platform, OneFailingListingLeavesTheOthers) {
  struct Case {
    std::string name;
    bool fail32, failWia, dirs;
    std::string listed;  // "" : the listing fails
    int twainLogs, wiaLogs;
  } cases[] = {
      {"32-bit helper", true, false, true, "tw64-1=Canon (x64);WIA-1=fi-7160[psip];WIA-2=fi-7180;", 1, 0},
      {"WIA", false, true, true, "tw-1=Canon;tw64-1=Canon (x64);", 0, 1},
      {"WIA alone", false, true, false, "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.dirs);
    static const base::Error downloadFailed("download helper: HTTP 503");
    if (c.fail32) f.dirs->fail32 = downloadFailed;
    f.automation->SetUnavailable(c.failWia);
    auto list = f.backend->List(base::Context::Background());
    if (c.listed.empty()) {
      ASSERT_FALSE(list);
      EXPECT_THAT(list.error().Message(), ::testing::StartsWith("WIA is not available: "));
    } else {
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_EQ(ids(*list), c.listed);
    }
    auto twain = f.logs->With("TWAIN scanners unavailable");
    ASSERT_EQ(static_cast<int>(twain.size()), c.twainLogs);
    if (!twain.empty()) {
      EXPECT_EQ(qp_testing::AttrText(twain[0], "helper"), "Ferrowind.exe");
      EXPECT_EQ(qp_testing::AttrText(twain[0], "error"), "download helper: HTTP 503");
    }
    EXPECT_EQ(f.logs->Count("WIA scanners unavailable"), c.wiaLogs);
  }
}

TEST(Platform, DriverMark) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> devices;  // id, name
    std::string want;                                          // marked ids
  } cases[] = {
      {{{"A", "fi-7160"}, {"B", "fi-7180"}}, "A"},
      {{{"A", "fi-7160"}, {"B", "PaperStream IP fi-7180"}}, ""},
      {{{"tw-1", "PaperStream fi"}, {"A", "fi-7160"}}, ""},
      {{{"tw-1", "fi-6130"}, {"A", "Canon"}, {"B", "fi-7160"}}, "B"},
      {{{"A", "Fi-7160"}, {"B", "xfi-1"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Device> devices;
    for (const auto& [id, name] : c.devices) devices.push_back({id, name, ""});
    MarkDriver(devices);
    std::string marked;
    for (const auto& d : devices) {
      if (!d.TwainDriver.empty()) {
        EXPECT_EQ(d.TwainDriver, "psip");
        marked += d.Id;
      }
    }
    EXPECT_EQ(marked, c.want);
  }
}

TEST(Platform, ScannersThatShareANameAreToldApartByTheirIds) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> devices;  // id, name
    std::string want;                                          // id=name;...
  } cases[] = {
      {{{"test:0", "Noname frontend-tester"}, {"test:1", "Noname frontend-tester"}},
       "test:0=Noname frontend-tester (test:0);test:1=Noname frontend-tester (test:1);"},
      {{{"A", "Canon"}, {"tw-1", "Canon"}, {"B", "Epson"}}, "A=Canon (A);tw-1=Canon (tw-1);B=Epson;"},
      {{{"A", "Canon"}, {"B", "canon"}}, "A=Canon;B=canon;"},
      {{{"A", "Canon"}}, "A=Canon;"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Device> devices;
    for (const auto& [id, name] : c.devices) devices.push_back({id, name, ""});
    DistinctNames(devices);
    EXPECT_EQ(ids(devices), c.want);
  }
}

TEST(Platform, DefaultSocketFolderFitsASocketAddress) {
  auto dir = DefaultSocketDir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_LT((dir / "Ferrowind64-4194304").string().size(), 108u);
}

// The whole road on this platform: SANE's test device through the joined back end, each page
// through the real page pipeline.
TEST(PlatformSane, ScansThroughThePipeline) {
  sane::UseSaneTestDevice();
  qp_testing::TempDir tmp;
  auto dirs = std::make_shared<Dirs>();
  dirs->d32 = tmp / "ferrow";
  qp_testing::InstallFakeHelper(dirs->d32, "Ferrowind.exe",
                                {{"scanners", Json::parse(R"([{"Id":"tw-1","Name":"Canon"}])")}});
  auto logs = std::make_shared<qp_testing::LogRecords>();
  PlatformOptions options;
  options.TempDir = tmp.path();
  options.SocketDir = tmp / "sock";
  auto backend = NewPlatform(dirs, sablekit::log::Logger(logs), options);

  auto list = backend->List(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(ids(*list), "tw-1=Canon;test:0=Noname frontend-tester (test:0);test:1=Noname frontend-tester (test:1);");

  struct Case {
    std::string name;
    Settings settings;
    int pages;
  } cases[] = {
      {"flatbed", {.Source = "flatbed", .DPI = 100, .PixelType = "RGB"}, 1},
      {"feeder", {.Source = "feeder", .DPI = 75, .PixelType = "Gray"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sablekit::pipeline::Result> results;
    auto scanned = backend->Scan(base::Context::Background(), "test:0", c.settings, [&](const Page& p) {
      EXPECT_EQ(p.Index, static_cast<int>(results.size()));
      sablekit::pipeline::Options opts;
      opts.AutoCrop = p.AutoCrop;
      opts.Formats = {"Code128", "QR"};
      auto r = sablekit::pipeline::Process(qp_testing::ReadFile(p.Path), opts);
      ASSERT_TRUE(r) << r.error().Message();
      results.push_back(std::move(*r));
    });
    ASSERT_TRUE(scanned) << scanned.error().Message();
    ASSERT_EQ(static_cast<int>(results.size()), c.pages);
    for (const auto& r : results) {
      EXPECT_FALSE(r.Blank);
      EXPECT_GT(r.StdDev, 0);
      EXPECT_GT(r.Width, 100);
      EXPECT_FALSE(r.JPEG.empty());
    }
  }
  // Nothing is left in the temporary folder but the helper's and the socket's folders.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vtmwia-")) << e.path();
  }
}

}  // namespace
}  // namespace quillpost::scan
