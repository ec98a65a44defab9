#include "sablekit/pipeline/crop.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

TEST(AutoCrop, AllWhiteHasNoContent) {
  EXPECT_FALSE(AutoCrop(pages::BlankPage({.dpi = 100})).has_value());
  EXPECT_FALSE(AutoCrop(pages::BlankPage({.dpi = 100, .color = true})).has_value());
  YCbCr white;
  white.rect = {0, 0, 4, 4};
  white.ratio = Subsample::k420;
  white.y_stride = 4;
  white.c_stride = 2;
  white.y.assign(16, 255);
  white.cb.assign(4, 128);
  white.cr.assign(4, 128);
  EXPECT_FALSE(AutoCrop(white).has_value());
  white.cb[3] = 140;  // the bottom-right pair is no longer neutral: not white
  auto crop = AutoCrop(white);
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(Bounds(*crop), (Rect{0, 0, 2, 2}));
}

TEST(AutoCrop, KeepsTheSmallestRectangleOfContent) {
  struct Case {
    const char* name;
    Image img;
    Rect content;
  };
  Image dot = pages::GrayCanvas(100, 80);
  pages::FillRect(dot, {10, 20, 11, 21}, pages::kBlack);
  Image colour = pages::ColorCanvas(300, 200);
  pages::FillRect(colour, {40, 30, 41, 190}, {250, 250, 250});
  pages::FillRect(colour, {30, 60, 270, 70}, {255, 0, 0});
  RGBA transparent = std::get<RGBA>(pages::ColorCanvas(50, 50));
  std::fill_n(transparent.pix.begin() + (17 * 50 + 33) * 4, 4, 0);  // (33, 17) fully transparent
  Case cases[] = {
      {"one black pixel", dot, {10, 20, 11, 21}},
      {"near-white and red strokes", colour, {30, 30, 270, 190}},
      {"a transparent pixel counts", transparent, {33, 17, 34, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentBounds(c.img), c.content);
    auto crop = AutoCrop(c.img);
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(Bounds(*crop), (Rect{0, 0, c.content.Width(), c.content.Height()}));
    // The copy holds exactly the pixels of the area.
    RGBA src = toRGBA(c.img), got = toRGBA(*crop);
    for (int y = 0; y < c.content.Height(); y++) {
      ASSERT_EQ(std::vector<std::uint8_t>(got.Row(y), got.Row(y) + 4 * c.content.Width()),
                std::vector<std::uint8_t>(src.At(c.content.x0, c.content.y0 + y),
                                          src.At(c.content.x0, c.content.y0 + y) + 4 * c.content.Width()));
    }
  }
}

TEST(AutoCrop, GreyStaysGreyColourBecomesRGBA) {
  Image grey = pages::TextPage({.dpi = 100});
  EXPECT_TRUE(std::holds_alternative<Gray>(*AutoCrop(grey)));
  Image colour = pages::TextPage({.dpi = 100, .color = true});
  EXPECT_TRUE(std::holds_alternative<RGBA>(*AutoCrop(colour)));
}

TEST(AutoCrop, MarginsGoBorderStaysWidePagesNarrow) {
  // A 300 dpi page: its text block is wider than the limit, so it is narrowed to 1275.
  Image page = pages::TextPage({.dpi = 300});
  Rect content = contentBounds(page);
  EXPECT_GT(content.x0, 200);
  EXPECT_GT(content.y0, 200);
  auto crop = AutoCrop(page);
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(Bounds(*crop).Width(), kCropWidth);
  EXPECT_EQ(Bounds(*crop).Height(), static_cast<int>(1275.0 * content.Height() / content.Width()));

  // A scanner's dark border is content: the whole sheet stays, narrowed.
  Image scanned = pages::ScannedPage({.dpi = 200, .color = true});
  EXPECT_EQ(contentBounds(scanned), Bounds(scanned));
  EXPECT_EQ(Bounds(*AutoCrop(scanned)), (Rect{0, 0, 1275, static_cast<int>(1275.0 * 2339 / 1654)}));

  // A cropped area of 2550 × 3300 becomes 1275 × 1650.
  Image big = pages::GrayCanvas(2600, 3400);
  pages::FillRect(big, {20, 30, 2570, 3330}, {90, 90, 90});
  EXPECT_EQ(Bounds(*AutoCrop(big)), (Rect{0, 0, 1275, 1650}));
}

}  // namespace
}  // namespace sablekit::pipeline
