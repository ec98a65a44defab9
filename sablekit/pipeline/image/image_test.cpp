#include "sablekit/pipeline/image/image.h"

#include <gtest/gtest.h>

#include "sablekit/pipeline/image/resample.h"
#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

TEST(YCbCrToRGB, FixedPointConversion) {
  struct Case {
    std::uint8_t y, cb, cr;
    std::uint8_t r, g, b;
  } cases[] = {
      {255, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},      {128, 128, 128, 128, 128, 128},
      {76, 85, 255, 254, 0, 0},       {255, 0, 255, 255, 209, 29}, {0, 255, 0, 0, 47, 225},
  };
  for (const auto& c : cases) {
    std::uint8_t rgb[3];
    YCbCrToRGB(c.y, c.cb, c.cr, rgb);
    EXPECT_EQ(rgb[0], c.r);
    EXPECT_EQ(rgb[1], c.g);
    EXPECT_EQ(rgb[2], c.b);
  }
}

// A 4:2:0 image of w × h with a given origin; every chroma sample distinct.
YCbCr planes420(Rect r) {
  YCbCr c;
  c.rect = r;
  c.ratio = Subsample::k420;
  c.y_stride = r.Width();
  int cw = (r.x1 + 1) / 2 - r.x0 / 2, ch = (r.y1 + 1) / 2 - r.y0 / 2;
  c.c_stride = cw;
  c.y.resize(static_cast<size_t>(r.Width()) * r.Height());
  for (size_t i = 0; i < c.y.size(); i++) c.y[i] = static_cast<std::uint8_t>(40 + i % 150);
  c.cb.resize(static_cast<size_t>(cw) * ch);
  c.cr.resize(c.cb.size());
  for (size_t i = 0; i < c.cb.size(); i++) {
    c.cb[i] = static_cast<std::uint8_t>(100 + 7 * i);
    c.cr[i] = static_cast<std::uint8_t>(160 - 5 * i);
  }
  return c;
}

TEST(ToRGBA, ConvertsEveryLayoutToOriginZero) {
  Gray g;
  g.rect = {3, 4, 6, 6};
  g.stride = 5;
  g.pix = {10, 20, 30, 0, 0, 40, 50, 60, 0, 0};
  RGBA m = toRGBA(Image(g));
  EXPECT_EQ(m.rect, (Rect{0, 0, 3, 2}));
  EXPECT_EQ(m.At(2, 1)[0], 60);
  EXPECT_EQ(m.At(2, 1)[3], 255);

  // An odd origin shifts which pixels share a chroma pair.
  YCbCr c = planes420({1, 1, 6, 4});
  RGBA fromYCbCr = toRGBA(Image(c));
  EXPECT_EQ(fromYCbCr.rect, (Rect{0, 0, 5, 3}));
  for (int y = 1; y < 4; y++) {
    for (int x = 1; x < 6; x++) {
      int ci = (y / 2 - 0) * c.c_stride + (x / 2 - 0);
      std::uint8_t want[3];
      YCbCrToRGB(c.Y(x, y), c.cb[ci], c.cr[ci], want);
      const std::uint8_t* got = fromYCbCr.At(x - 1, y - 1);
      EXPECT_EQ(got[0], want[0]) << x << "," << y;
      EXPECT_EQ(got[1], want[1]);
      EXPECT_EQ(got[2], want[2]);
    }
  }
}

TEST(ToRGBA, TakesOverAnRGBAImageWithoutCopying) {
  RGBA m = NewRGBA(4, 4);
  const std::uint8_t* data = m.pix.data();
  RGBA same = toRGBA(Image(std::move(m)));
  EXPECT_EQ(same.pix.data(), data);

  RGBA scratch;
  Image img = NewRGBA(2, 2);
  EXPECT_EQ(&rgbaOf(img, scratch), &std::get<RGBA>(img));
  Image grey = NewGray(2, 2);
  EXPECT_EQ(&rgbaOf(grey, scratch), &scratch);
}

TEST(ResizeWidth, SizeFollowsTheWidth) {
  struct Case {
    int w, h, width, wantH;
  } cases[] = {
      {2550, 3300, 1275, 1650}, {2550, 3300, 1600, 2070}, {2000, 3000, 667, 1000}, {3, 1, 1, 1},
      {1000, 1, 10, 1},         {10, 10, 20, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heightForWidth(c.w, c.h, c.width), c.wantH) << c.w << "x" << c.h << " to " << c.width;
  }
  RGBA small = resizeWidth(pages::GrayCanvas(2550, 3300), 1275);
  EXPECT_EQ(small.rect, (Rect{0, 0, 1275, 1650}));
}

TEST(ResizeWidth, FlatStaysFlatAndGreyMatchesColour) {
  // A flat colour must come out exactly that colour (the weights add up to one).
  RGBA flat = resizeWidth(pages::ColorCanvas(301, 97, {12, 200, 99}), 100);
  for (size_t i = 0; i < flat.pix.size(); i += 4) {
    ASSERT_EQ(flat.pix[i], 12);
    ASSERT_EQ(flat.pix[i + 1], 200);
    ASSERT_EQ(flat.pix[i + 2], 99);
    ASSERT_EQ(flat.pix[i + 3], 255);
  }
  // A grey page narrowed as grey or as RGBA gives the same values.
  Image grey = pages::TextPage({.dpi = 60});
  const Rect b = Bounds(grey);
  RGBA fromGrey = resizeWidth(grey, 201);
  RGBA fromRGBA = resizeWidth(Image(toRGBA(grey)), 201);
  EXPECT_EQ(fromGrey.pix, fromRGBA.pix);
  Gray stayGrey = resampleGray(std::get<Gray>(grey), b, 201, fromGrey.rect.Height());
  for (size_t i = 0; i < stayGrey.pix.size(); i++) ASSERT_EQ(stayGrey.pix[i], fromGrey.pix[4 * i]);
}

TEST(ResizeWidth, KeepsEdgesWhereTheyWere) {
  // Left half black, right half white, narrowed by 4: the edge lands in the middle, with the
  // kernel's overshoot clamped.
  Image img = pages::GrayCanvas(400, 8);
  pages::FillRect(img, {0, 0, 200, 8}, pages::kBlack);
  RGBA r = resizeWidth(img, 100);
  ASSERT_EQ(r.rect, (Rect{0, 0, 100, 2}));
  EXPECT_EQ(r.At(0, 0)[0], 0);
  EXPECT_EQ(r.At(45, 1)[0], 0);
  EXPECT_EQ(r.At(55, 1)[0], 255);
  EXPECT_EQ(r.At(99, 0)[0], 255);
  EXPECT_GT(r.At(50, 0)[0], 64);
  EXPECT_LT(r.At(49, 0)[0], 192);
}

TEST(ResizeWidth, PremultipliedColourNeverExceedsAlpha) {
  RGBA m = NewRGBA(64, 4);
  for (int x = 0; x < 64; x++) {
    for (int y = 0; y < 4; y++) {
      std::uint8_t* p = m.Row(y) + 4 * x;
      bool on = (x / 3) % 2 == 0;
      p[0] = p[1] = p[2] = on ? 120 : 0;
      p[3] = on ? 120 : 0;
    }
  }
  RGBA r = resizeWidth(Image(m), 17);
  for (size_t i = 0; i < r.pix.size(); i += 4) {
    EXPECT_LE(r.pix[i], r.pix[i + 3]);
  }
}

}  // namespace
}  // namespace sablekit::pipeline
