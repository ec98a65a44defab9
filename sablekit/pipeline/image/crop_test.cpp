#include "sablekit/pipeline/image/crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sablekit/pipeline/image/resample.h"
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

// A white 4:2:0 page of width × height with every pixel of `ink` given its own luma and every
// chroma sample inside it its own colour (samples on its edge stay neutral, so that the white
// pixels they also cover stay white).
YCbCr planesPage(int width, int height, Rect ink) {
  YCbCr c;
  c.rect = {0, 0, width, height};
  c.ratio = Subsample::k420;
  c.y_stride = width + width % 2;
  c.c_stride = c.y_stride / 2;
  c.y.assign(static_cast<size_t>(c.y_stride) * (height + height % 2), 255);
  c.cb.assign(static_cast<size_t>(c.c_stride) * ((height + 1) / 2), 128);
  c.cr.assign(c.cb.size(), 128);
  for (int y = ink.y0; y < ink.y1; y++) {
    for (int x = ink.x0; x < ink.x1; x++) {
      c.y[static_cast<size_t>(y) * c.y_stride + x] = static_cast<std::uint8_t>(40 + (x * 7 + y * 3) % 150);
      const int sx = x / 2 * 2, sy = y / 2 * 2;
      if (sx < ink.x0 || sy < ink.y0 || sx + 2 > ink.x1 || sy + 2 > ink.y1) continue;
      const int ci = c.COffset(x, y);
      c.cb[ci] = static_cast<std::uint8_t>(90 + (x / 2 * 5) % 80);
      c.cr[ci] = static_cast<std::uint8_t>(100 + (y / 2 * 9) % 60);
    }
  }
  return c;
}

TEST(AutoCrop, PlanesAreCutAsPlanesWherePixelsKeepTheirChroma) {
  struct Case {
    const char* name;
    Rect ink;
    bool planes;  // cut as planes, else copied as RGBA
  } cases[] = {
      {"area on chroma samples", {10, 6, 25, 19}, true},
      {"even size", {4, 2, 20, 12}, true},
      {"odd column", {11, 6, 25, 19}, false},
      {"odd row", {10, 7, 25, 19}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const YCbCr page = planesPage(40, 30, c.ink);
    ASSERT_EQ(contentBounds(page), c.ink);
    auto crop = AutoCrop(page);
    ASSERT_TRUE(crop.has_value());
    ASSERT_EQ(Bounds(*crop), (Rect{0, 0, c.ink.Width(), c.ink.Height()}));
    EXPECT_EQ(std::holds_alternative<YCbCr>(*crop), c.planes);
    if (auto* cut = std::get_if<YCbCr>(&*crop)) {
      // Padded to whole chroma samples, so an encoder can take the planes as they are.
      EXPECT_GE(cut->y_stride, c.ink.Width() + c.ink.Width() % 2);
      EXPECT_GE(cut->y.size(), static_cast<size_t>(cut->y_stride) * (c.ink.Height() + c.ink.Height() % 2));
      EXPECT_GE(cut->c_stride, (c.ink.Width() + 1) / 2);
      EXPECT_GE(cut->cb.size(), static_cast<size_t>(cut->c_stride) * ((c.ink.Height() + 1) / 2));
    }
    // Either way every pixel has the colour it had on the page.
    RGBA src = toRGBA(page), got = toRGBA(*crop);
    for (int y = 0; y < c.ink.Height(); y++) {
      ASSERT_EQ(std::vector<std::uint8_t>(got.Row(y), got.Row(y) + 4 * c.ink.Width()),
                std::vector<std::uint8_t>(src.At(c.ink.x0, c.ink.y0 + y),
                                          src.At(c.ink.x0, c.ink.y0 + y) + 4 * c.ink.Width()));
    }
  }
}

TEST(AutoCrop, WidePlanesAreNarrowedAsPlanes) {
  // A smooth page wider than the limit: narrowing the planes gives what narrowing the colour
  // pixels gives, but for rounding and the chroma samples' own smoothing.
  const Rect ink{2, 2, 2804, 62};  // 2802 wide: the vector passes have a remainder
  YCbCr page = planesPage(2810, 64, ink);
  for (int y = ink.y0; y < ink.y1; y++) {
    for (int x = ink.x0; x < ink.x1; x++) {
      page.y[static_cast<size_t>(y) * page.y_stride + x] = static_cast<std::uint8_t>(60 + x / 20);
      page.cb[page.COffset(x, y)] = static_cast<std::uint8_t>(100 + x / 60);
      page.cr[page.COffset(x, y)] = static_cast<std::uint8_t>(150 - x / 80);
    }
  }
  auto crop = AutoCrop(page);
  ASSERT_TRUE(crop.has_value());
  ASSERT_TRUE(std::holds_alternative<YCbCr>(*crop));
  const int height = static_cast<int>(1275.0 * ink.Height() / ink.Width());
  ASSERT_EQ(Bounds(*crop), (Rect{0, 0, kCropWidth, height}));
  const YCbCr& narrow = std::get<YCbCr>(*crop);
  EXPECT_EQ(narrow.ratio, Subsample::k420);
  EXPECT_GE(narrow.y.size(), static_cast<size_t>(narrow.y_stride) * (height + height % 2));
  EXPECT_GE(narrow.cb.size(), static_cast<size_t>(narrow.c_stride) * ((height + 1) / 2));

  RGBA want = resample(page, ink, kCropWidth, height), got = toRGBA(*crop);
  int worst = 0;
  for (size_t i = 0; i < want.pix.size(); i++) worst = std::max(worst, std::abs(want.pix[i] - got.pix[i]));
  EXPECT_LE(worst, 4);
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
