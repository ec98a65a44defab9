// The template stage end to end: pages that the barcode library and its thresholded retries
// cannot read go through Process, with the readers' budgets on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/pipeline.h"
#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;

// A label printed with a little ink spread on a page, then scanned with damage.
Gray scannedLabel(const std::vector<double>& runs, double module, const sym::Damage& damage) {
  sym::Print print;
  print.module = module;
  print.height = 40;
  print.offset = 0.3;
  print.inkSpread = 0.15;
  Gray page = pages::BlankGray(560, 200);
  pages::Paste(page, sym::Draw(runs, print), 60, 60);
  return sym::Degrade(page, damage);
}

TEST(TemplateStage, ReadsANoisyLowResolutionLabelTheLibraryMisses) {
  const Gray label = scannedLabel(sym::Code128Runs("QP-2026-0042"), 1.2, {0.6, 4, 75, 8});
  const Gray page = sym::Transpose(label);  // reads top to bottom
  ASSERT_EQ(sym::LibraryRead(page, "Code128"), std::nullopt);

  base::FakeClock clock;
  Options o{.Formats = {"QR", "Code128", "Code39"}, .MinStdDev = -1};
  o.Clock = &clock;
  auto r = Process(pages::ToPNG(Image(page)), o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_FALSE(r->Barcodes.empty());
  for (const Barcode& b : r->Barcodes) {
    EXPECT_EQ(b.String(), "Code128:QP-2026-0042");
    EXPECT_EQ(b.Stage, "template");
    EXPECT_EQ(b.Angle, 270);
  }
  EXPECT_EQ(r->Rotation, 270);  // turned so that the label reads left to right
}

TEST(TemplateStage, DamagedStartRepairedTowardARule) {
  // Printed with start symbol A while the check symbol was computed for start B: no reader's
  // checksum holds until the start is repaired toward the rule's head "INV".
  std::vector<int> syms = sym::Code128ValuesB("INV-20260042");
  syms.front() = 103;
  std::vector<double> runs;
  for (int run : runs128(syms)) runs.push_back(run);
  const Gray page = scannedLabel(runs, 1.6, {0.5, 3, 85, 4});
  ASSERT_EQ(sym::LibraryRead(page, "Code128"), std::nullopt);
  const std::string png = pages::ToPNG(Image(page));

  base::FakeClock clock;
  Options o{.Formats = {"Code128"}, .MinStdDev = -1};
  o.Clock = &clock;
  auto without = Process(png, o);
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->Barcodes.empty());

  o.Rules = NewRules(std::vector<std::string>{"^INV-\\d{8}$"}, {});
  auto with = Process(png, o);
  ASSERT_TRUE(with.has_value());
  ASSERT_EQ(with->BarcodeStrings(), std::vector<std::string>{"Code128:INV-20260042"});
  EXPECT_EQ(with->Barcodes.front().Stage, "template");
}

}  // namespace
}  // namespace sablekit::pipeline
