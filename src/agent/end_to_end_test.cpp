// A scan through the folder back end and the real page pipeline, on generated pages with
// barcodes; and the pages that used to abort the barcode library, run in this program's own link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "src/agent/fixtures_test.h"
#include "src/scan/fake.h"
#include "testing/pages/pages.h"
#include "testing/support/instant_clock.h"
#include "testing/symbols/library_symbols.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
namespace pages = qp_testing::pages;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZXing::BarcodeFormat;

using qp_testing::InstantClock;

// Every generated label encodes this text, and each decoded barcode is expected as "Code128:"
// followed by it.
const std::string kLabel = "INV-2024-0042";

// A generated text page with a Code128 label of kLabel pasted at 55% of the page's width across;
// the dpi and seed vary the page.
pages::Image labelledPage(int dpi, std::uint32_t seed) {
  pages::Image page = pages::TextPage({.dpi = dpi, .seed = seed});
  pages::Paste(page, qp_testing::symbols::Symbol(BarcodeFormat::Code128, kLabel),
               sablekit::pipeline::Bounds(page).Width() * 55 / 100, dpi, 3);
  return page;
}

// Two identical labels on one 900×700 gray canvas; the tests expect a single decoded string from
// it.
pages::Image twinLabels() {
  pages::Image twins = pages::GrayCanvas(900, 700);
  auto label = qp_testing::symbols::Symbol(BarcodeFormat::Code128, kLabel);
  pages::Paste(twins, label, 60, 60, 3);
  pages::Paste(twins, label, 60, 400, 3);
  return twins;
}

// The guard must be active before these pages are processed. Each page must give exactly one
// Code128 result.
TEST(AgentLibraryGuard, PagesThatAbortedTheLibraryReadOnce) {
  ASSERT_TRUE(sablekit::pipeline::resultEqualityGuardActive());
  pipeline::Options o;
  o.Formats = {"Code128"};
  for (const auto& page : {labelledPage(200, 1), twinLabels()}) {
    auto r = pipeline::Process(pages::ToPNG(page), o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_THAT(r->BarcodeStrings(), ElementsAre("Code128:" + kLabel));
  }
}

TEST(AgentEndToEnd, FolderScanWithTheRealPipeline) {
  qp_testing::TempDir folder, cache;
  qp_testing::WriteFile(folder / "p1.jpg", pages::ToJPEG(labelledPage(200, 1)));
  qp_testing::WriteFile(folder / "p2.png", pages::ToPNG(pages::TextPage({.dpi = 200, .seed = 2})));
  qp_testing::WriteFile(folder / "p3.tif", pages::ToTIFF(twinLabels(), {.compression = pages::TiffCompression::kLZW}));
  qp_testing::WriteFile(folder / "p4.jpg", "not an image");
  qp_testing::WriteFile(folder / "notes.txt", "not a page");

  InstantClock instant;
  scan::Fake backend(folder.path(), std::chrono::milliseconds(300), instant);
  TempStore store;
  auto records = std::make_shared<Records>();
  Agent agent;
  agent.Config = store.store.get();
  agent.Backend = &backend;
  agent.CacheDir = cache / "scancache";
  // The records keep the log, so the "scan finished" summary can be checked at the end.
  agent.Log = log::Logger(records);
  ScanOptions o;
  o.Barcodes = {"Code128"};
  std::vector<Page> delivered;
  auto r =
      agent.Scan(base::Context::Background(), scan::Fake::kDeviceId, o, [&](const Page& p) { delivered.push_back(p); });
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  // Three pages arrive, numbered 0 to 2 in order.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].Index, 0);
  EXPECT_EQ(delivered[1].Index, 1);
  EXPECT_EQ(delivered[2].Index, 2);
  EXPECT_THAT(delivered[0].Result.Barcodes, ElementsAre("Code128:" + kLabel));
  EXPECT_THAT(delivered[1].Result.Barcodes, IsEmpty());
  // The TIFF with two identical labels yields one barcode string, matching the library guard test.
  EXPECT_THAT(delivered[2].Result.Barcodes, ElementsAre("Code128:" + kLabel));
  EXPECT_EQ(delivered[0].Result.BarcodeMiss, "");
  for (const auto& p : delivered) {
    ASSERT_GE(p.JPEG.size(), 2u);
    // Every delivered page is JPEG, starting with the FF D8 marker, even when its file was PNG or
    // TIFF, and its cache file holds the same bytes.
    EXPECT_EQ(p.JPEG.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(qp_testing::ReadFile(agent.CacheDir / CacheName(p.Result.Key)), p.JPEG);
  }
  EXPECT_EQ(r.Results.size(), 3u);
  auto rec = records->With("scan finished");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(AttrText(rec[0], "failed"), "1");  // the file that is not an image
  // Pages 0 and 2 carry labels, hence two barcode pages.
  EXPECT_EQ(AttrText(rec[0], "barcode_pages"), "2");
}

}  // namespace
}  // namespace quillpost::agent
