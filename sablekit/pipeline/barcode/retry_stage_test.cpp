#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace sablekit::pipeline {
namespace {

using qp_testing::symbols::GrayImage;
using qp_testing::symbols::Symbol;
using ZXing::BarcodeFormat;
namespace pages = qp_testing::pages;

// A Code 128 symbol (2-pixel modules) whose white spaces are crossed by diagonal hatching of
// grey `shade`: the library's own binariser takes the hatching for bars, a fixed threshold
// below `shade` does not.
Image hatchedSymbolPage(std::uint8_t shade) {
  const Gray symbol = Symbol(BarcodeFormat::Code128, "RETRY-77");
  Image page = pages::GrayCanvas(600, 300);
  pages::Paste(page, symbol, 60, 60, 2);
  Gray& g = std::get<Gray>(page);
  for (int y = 40; y < 80 + 2 * symbol.rect.Height(); ++y) {
    for (int x = 40; x < 80 + 2 * symbol.rect.Width(); ++x) {
      if ((x + y) % 4 == 0 && g.Row(y)[x] == 255) g.Row(y)[x] = shade;
    }
  }
  return page;
}

TEST(RetryStage, ReadsWhatTheLibraryMissesOnTheWholePage) {
  struct Case {
    std::uint8_t shade;
    const char* why;
  };
  // 120 vanishes at the first threshold (90); 75 only at the second (60).
  for (auto c : {Case{120, "threshold 90"}, Case{75, "threshold 60"}}) {
    const Image page = hatchedSymbolPage(c.shade);
    auto plain = decode(page, {"Code128"});
    ASSERT_TRUE(plain.has_value());
    EXPECT_THAT(*plain, ::testing::IsEmpty()) << c.why;

    auto retried = decodeHarder(page, {"Code128"});
    ASSERT_TRUE(retried.has_value());
    ASSERT_EQ(retried->size(), 1u) << c.why;
    EXPECT_EQ((*retried)[0].String(), "Code128:RETRY-77");
    // The box is in the doubled image's coordinates.
    EXPECT_GT((*retried)[0].box.x0, 100) << c.why;
  }
}

TEST(RetryStage, NothingOnABlankPage) {
  auto list = decodeHarder(pages::GrayCanvas(300, 200), {"Code128", "QR"});
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, ::testing::IsEmpty());
}

TEST(RetryStage, GrayOfEveryLayout) {
  RGBA rgba;
  rgba.rect = Rect{5, 7, 9, 8};  // origin need not be (0,0)
  rgba.stride = 4 * 4 + 3;
  rgba.pix = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255, 9, 9, 9};
  EXPECT_EQ(grayOf(rgba).pix, (Bytes{76, 150, 29, 255}));
  EXPECT_EQ(grayOf(rgba).rect, (Rect{0, 0, 4, 1}));

  YCbCr ycc;
  ycc.rect = Rect{0, 0, 2, 2};
  ycc.y_stride = 3;
  ycc.y = {10, 20, 0, 30, 40, 0};
  ycc.cb = {200};
  ycc.cr = {50};
  ycc.ratio = Subsample::k420;
  ycc.c_stride = 1;
  EXPECT_EQ(grayOf(ycc).pix, (Bytes{10, 20, 30, 40}));  // luma as it is

  Gray g = GrayImage(2, 1, {1, 2});
  g.rect = Rect{3, 3, 5, 4};
  EXPECT_EQ(grayOf(g).pix, (Bytes{1, 2}));
  EXPECT_EQ(grayOf(g).rect, (Rect{0, 0, 2, 1}));
}

TEST(RetryStage, DoubleSizeAveragesNeighbours) {
  const Gray g = GrayImage(2, 2, {0, 100, 200, 50});
  const Gray d = doubleSize(g);
  ASSERT_EQ(d.rect, (Rect{0, 0, 4, 4}));
  EXPECT_EQ(d.pix, (Bytes{
                       0, 50, 100, 100,   //
                       100, 87, 75, 75,   // (0+100+200+50)/4 = 87, truncated
                       200, 125, 50, 50,  //
                       200, 125, 50, 50,  // the last row repeats: below it is clamped
                   }));
  EXPECT_EQ(doubleSize(GrayImage(0, 0, {})).rect, (Rect{0, 0, 0, 0}));
  EXPECT_EQ(doubleSize(GrayImage(1, 1, {7})).pix, (Bytes(4, 7)));
}

TEST(RetryStage, DoublingRule) {
  struct Case {
    int w, h;
    int retryWidth;
  };
  const Case cases[] = {
      {1000, 10, 2000},    {1799, 10, 3598}, {1800, 10, 1800}, {2480, 10, 2480}, {1654, 2339, 3308},  // A4 at 200 dpi
      {1700, 3529, 3400},   // just below the pixel limit
      {1700, 3530, 1700},   // just above it
      {1700, 23000, 1700},  // a long document
  };
  for (const auto& c : cases) {
    Image img = pages::GrayCanvas(c.w, c.h);
    EXPECT_EQ(retryGray(img).rect.Width(), c.retryWidth) << c.w << "x" << c.h;
  }
}

TEST(RetryStage, Thresholds) {
  const Gray g = GrayImage(4, 1, {39, 40, 89, 90});
  Gray bw;
  struct Case {
    std::uint8_t t;
    Bytes out;
  };
  const Case cases[] = {
      {90, {0, 0, 0, 255}},
      {60, {0, 0, 255, 255}},
      {40, {0, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    thresholdInto(g, c.t, bw);
    EXPECT_EQ(bw.pix, c.out) << int(c.t);
  }
  EXPECT_THAT(kRetryThresholds, ::testing::ElementsAre(90, 60, 40));
}

}  // namespace
}  // namespace sablekit::pipeline
