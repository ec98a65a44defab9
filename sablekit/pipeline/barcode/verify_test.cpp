// Code 128 verification of thin library reads and the upscaled retry, on real pixels with budgets
// on a fake clock; the retry's second reader is injected where a test needs to see what it is given.
#include "sablekit/pipeline/barcode/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/template_driver.h"
#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;
using std::chrono::milliseconds;

TEST(Verify, SameShapeAndModuleEstimate) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"20260042", "20260043", true},   // one digit differs
           {"20260042", "2026004A", false},  // a letter where a digit was
           {"20260042", "2026004", false},   // one character shorter
           {"QP-7781", "QP-7731", true},
           {"QP-7781", "QP_7781", true},  // neither is a digit
           {"AB\tD", "AB D", false},      // not printable
       }) {
    EXPECT_EQ(sameShape(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
  Barcode b{.Type = "Code128", .Text = "0123456789", .box = Rect{0, 0, 200, 30}};
  EXPECT_NEAR(moduleEstimate(b), 200.0 / 145, 1e-9);
  EXPECT_LT(moduleEstimate(b), kThinModule);
  b.box = Rect{0, 0, 30, 240};  // the longer side counts
  EXPECT_GT(moduleEstimate(b), kThinModule);
}

// A page with one Code 128 label of 1.4 px per module, and where it lies.
struct ThinLabel {
  Gray page;
  Rect box;
};
ThinLabel thinLabel(const char* text) {
  sym::Print print;
  print.module = 1.4;
  print.height = 36;
  print.quiet = 0;
  print.inkSpread = 0.1;
  const Gray label = sym::Draw(sym::Code128Runs(text), print);
  Gray page = pages::BlankGray(label.rect.Width() + 160, 160, 235);
  pages::Paste(page, label, 80, 60);
  return {sym::Degrade(page, {0.5, 2, 0, 3}), Rect{80, 60, 80 + label.rect.Width(), 60 + label.rect.Height()}};
}

TEST(Verify, ThinReadsAreReadAgain) {
  const ThinLabel l = thinLabel("QP-2026-0042");
  base::FakeClock clock;
  ASSERT_EQ(templateReadsAt(Image(l.page), l.box, clock), "QP-2026-0042");

  struct Case {
    const char* name;
    std::string libraryText;
    Rect box;
    std::string want;
  };
  const Rect wide{l.box.x0, l.box.y0, l.box.x0 + 2 * l.box.Width(), l.box.y1};  // 2.8 px per module
  for (const auto& c : std::vector<Case>{
           {"a misread digit is replaced", "QP-2026-0043", l.box, "QP-2026-0042"},
           {"a re-read of another shape is not taken", "QP-2026-004X", l.box, "QP-2026-004X"},
           {"a re-read of another length is not taken", "QP-2026-00423", l.box, "QP-2026-00423"},
           {"a thick read is not re-read", "QP-2026-0043", wide, "QP-2026-0043"},
           {"a read without a box is not re-read", "QP-2026-0043", Rect{}, "QP-2026-0043"},
       }) {
    Barcode b{.Type = "Code128", .Text = c.libraryText, .Angle = 0, .Stage = "", .box = c.box};
    const auto list = verifyCode128(Image(l.page), {b}, clock);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list.front().Text, c.want) << c.name;
  }

  // Two records that agree after verification leave one; other kinds pass untouched.
  Barcode wrong{.Type = "Code128", .Text = "QP-2026-0043", .box = l.box};
  Barcode right{.Type = "Code128", .Text = "QP-2026-0042", .box = l.box};
  Barcode qr{.Type = "QR", .Text = "QP-2026-0043", .box = l.box};
  const auto merged = verifyCode128(Image(l.page), {wrong, qr, right}, clock);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].String(), "Code128:QP-2026-0042");
  EXPECT_EQ(merged[1].String(), "QR:QP-2026-0043");
}

// The stages the barcode reader runs with (DecodeBarcodesRules: the real clock, or the one it is
// given) verify the library's thin reads; the cascade hands them every library read
// (Cascade.VerificationSeesTheLibrarysReads). The library itself reads a smudged label from its
// majority of rows, as the re-read does, so a real misread cannot be staged on a page: the
// misread is given as the library's record.
TEST(Verify, TheReadersStagesVerifyThinReads) {
  const ThinLabel l = thinLabel("QP-2026-0042");
  base::FakeClock clock;
  const Barcode misread{.Type = "Code128", .Text = "QP-2026-0043", .box = l.box};
  const auto list = templateStagesOn(clock).verifyCode128(Image(l.page), {misread});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().String(), "Code128:QP-2026-0042");
}

TEST(Verify, WrongThinReadIsNotTakenFromPaper) {
  // No symbol in the box (text-like strokes only): the re-read finds nothing and the library's
  // text stays; a box on a page only 30 px high is never re-read.
  Gray page = pages::BlankGray(400, 120, 240);
  sym::Scribble(page, Rect{20, 20, 380, 100}, 5);
  base::FakeClock clock;
  Barcode b{.Type = "Code128", .Text = "20260042", .box = Rect{40, 40, 160, 70}};
  EXPECT_EQ(templateReadsAt(Image(page), b.box, clock), std::nullopt);
  EXPECT_EQ(verifyCode128(Image(page), {b}, clock).front().Text, "20260042");
  EXPECT_EQ(templateReadsAt(Image(pages::BlankGray(400, 30)), Rect{10, 10, 200, 20}, clock), std::nullopt);
}

TEST(Verify, UpscaleRetryCropsEnlargesAndTurns) {
  const Gray full = pages::BlankGray(1000, 600, 200);
  const Gray transposed = pages::BlankGray(600, 1000, 200);
  base::FakeClock clock;
  std::vector<std::pair<int, int>> sizes;
  std::optional<LineRead> answer;
  int answerAt = -1;  // the call that answers
  Code128LineReader reader = [&](const Gray& g) -> std::optional<LineRead> {
    sizes.push_back({g.rect.Width(), g.rect.Height()});
    if (static_cast<int>(sizes.size()) - 1 == answerAt) return answer;
    return std::nullopt;
  };
  auto run = [&](std::vector<templateCand> cands, milliseconds budget = milliseconds(150)) {
    sizes.clear();
    return upscaleRetry(full, transposed, cands, budget, clock, reader);
  };

  // 300 × 40 on the unshrunk page: margins 45 and 28, a 390 × 96 crop, enlarged twice then thrice.
  EXPECT_TRUE(run({{&full, region{100, 400, 200, 240, 9}}}).empty());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{780, 192}, {1170, 288}}));

  // On the transposed image the crop is turned first and keeps its proportions.
  EXPECT_TRUE(run({{&transposed, region{100, 400, 200, 240, 9}}}).empty());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{780, 192}, {1170, 288}}));

  // A crop whose threefold enlargement passes 2,000,000 pixels is tried twice enlarged only; one
  // under 40 × 4 after clipping is not tried.
  EXPECT_TRUE(run({{&full, region{0, 1000, 0, 400, 9}}, {&full, region{990, 1000, 10, 20, 9}}}).empty());
  EXPECT_TRUE(sizes.empty());  // 1000 × 600 clipped: 2 400 000 pixels already at factor 2
  EXPECT_TRUE(run({{&full, region{100, 700, 100, 300, 9}}}).empty());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1532, 816}}));

  // The first read ends the retry, with the angle of its image and direction.
  struct Case {
    const Gray* g;
    bool reversed;
    double angle;
  };
  for (const auto& c :
       std::vector<Case>{{&full, false, 0}, {&full, true, 180}, {&transposed, false, 270}, {&transposed, true, 90}}) {
    answer = LineRead{"TINY-42", c.reversed};
    answerAt = 1;
    const auto got = run({{c.g, region{100, 400, 200, 240, 9}}, {c.g, region{100, 400, 300, 340, 9}}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().String(), "Code128:TINY-42");
    EXPECT_EQ(got.front().Angle, c.angle);
    EXPECT_EQ(sizes.size(), 2u);  // the second region was not tried
  }
  // Short texts and control characters do not count; Latin-1 letters (written with FNC4) do.
  for (const auto& [text, kept] : std::vector<std::pair<std::string, bool>>{
           {"AB", false}, {"AB\tCD", false}, {"ABC\xC2\x85", false}, {"ABC\xC3", false},
           {"Gr\xC3\xBC\xC3\x9F" "e-26", true}, {"\xC2\xA0\xC3\xBF\xC3\x80\xC2\xBF", true}}) {
    answer = LineRead{text, false};
    answerAt = 0;
    EXPECT_EQ(run({{&full, region{100, 400, 200, 240, 9}}}).size(), kept ? 1u : 0u) << text;
  }
  // A spent budget tries nothing.
  answerAt = -1;
  EXPECT_TRUE(run({{&full, region{100, 400, 200, 240, 9}}}, milliseconds(-1)).empty());
  EXPECT_TRUE(sizes.empty());
}

// A vertical label too thin for every other reader: the crop of a region found on the transposed
// image must reach the library's reader turned to read across, or it reads nothing.
TEST(Verify, UpscaleRetryTurnsAVerticalLabelForTheReader) {
  sym::Print print;
  print.module = 1;
  print.height = 30;
  print.quiet = 12;
  const Gray label = sym::Draw(sym::Code128Runs("TINY-42"), print);
  Gray drawn = pages::BlankGray(300, 400, 235);
  pages::Paste(drawn, sym::Transpose(label), 100, 80);
  const Gray page = drawn;
  const Gray transposed = transposeGray(page);
  // The label on the transposed image: columns 80.., rows 100..
  const region r{80 + print.quiet, 80 + label.rect.Width() - print.quiet, 100 + print.quiet + 4, 100 + print.quiet + 18, 9};
  base::FakeClock clock;
  for (const Gray* g : {&transposed, &page}) {
    const auto got = upscaleRetry(page, transposed, std::vector<templateCand>{{g, r}}, milliseconds(150), clock,
                                  readCode128Line);
    if (g == &page) {
      EXPECT_TRUE(got.empty());  // the same rectangle on the page itself holds no label
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().String(), "Code128:TINY-42");
    EXPECT_EQ(got.front().Angle, 270);
  }
}

TEST(Verify, TheLibrarysLineReaderReadsAnEnlargedCrop) {
  sym::Print print;
  print.module = 3;
  print.height = 40;
  const Gray label = sym::Draw(sym::Code128Runs("TINY-42"), print);
  auto read = readCode128Line(label);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, "TINY-42");
  EXPECT_FALSE(read->reversed);
  read = readCode128Line(sym::Rotate180(label));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, "TINY-42");
  EXPECT_TRUE(read->reversed);
  EXPECT_EQ(readCode128Line(pages::BlankGray(200, 50)), std::nullopt);
  EXPECT_EQ(readCode128Line(Gray{}), std::nullopt);
}

}  // namespace
}  // namespace sablekit::pipeline
