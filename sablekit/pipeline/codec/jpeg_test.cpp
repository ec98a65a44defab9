#include "sablekit/pipeline/codec/jpeg.h"

#include <gtest/gtest.h>

#include "sablekit/pipeline/codec/decode_image.h"
#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

Rect sizeOf(const base::Result<std::string>& jpeg) {
  EXPECT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  if (!jpeg) return {};
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  auto img = DecodeImage(*jpeg);
  EXPECT_TRUE(img.has_value());
  return img ? Bounds(*img) : Rect{};
}

// A plain page of w × h with one dark block at the top left, to see which way it was turned.
std::string marked(int w, int h) {
  Image img = pages::GrayCanvas(w, h);
  pages::FillRect(img, {0, 0, w / 4, h / 4}, pages::kBlack);
  return pages::ToPNG(img);
}

TEST(EncodeJPEG, EveryLayout) {
  Image grey = pages::TextPage({.dpi = 40});
  auto g = EncodeJPEG(grey, 80);
  ASSERT_TRUE(g.has_value());
  auto back = DecodeImage(*g);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::holds_alternative<Gray>(*back));  // a grey page stays a grey JPEG

  // Planes go back to the encoder as they are, odd sizes and every subsampling included.
  Image colour = pages::TextPage({.dpi = 40, .color = true});
  Image odd = pages::ColorCanvas(97, 61, {30, 120, 200});
  for (auto sampling : {pages::JpegSampling::k420, pages::JpegSampling::k422, pages::JpegSampling::k440,
                        pages::JpegSampling::k411, pages::JpegSampling::k444}) {
    auto planes = DecodeImage(pages::ToJPEG(odd, 95, sampling));
    ASSERT_TRUE(planes.has_value());
    auto reencoded = EncodeJPEG(*planes, 90);
    ASSERT_TRUE(reencoded.has_value());
    auto again = DecodeImage(*reencoded);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(std::holds_alternative<YCbCr>(*again));
    EXPECT_EQ(std::get<YCbCr>(*again).ratio, std::get<YCbCr>(*planes).ratio);
    EXPECT_EQ(Bounds(*again), (Rect{0, 0, 97, 61}));
    RGBA pixels = toRGBA(*again);
    const std::uint8_t* px = pixels.At(96, 60);  // the last pixel: padding handled
    EXPECT_NEAR(px[0], 30, 6);
    EXPECT_NEAR(px[1], 120, 6);
    EXPECT_NEAR(px[2], 200, 6);
  }

  EXPECT_EQ(sizeOf(EncodeJPEG(Image(toRGBA(colour)), 80)), Bounds(colour));
  auto empty = EncodeJPEG(NewGray(0, 0), 80);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "jpeg: cannot encode an image without pixels");
}

TEST(EncodeJPEG, AFailureDoesNotSpoilTheNext) {
  auto tooWide = EncodeJPEG(NewGray(70000, 1), 80);
  ASSERT_FALSE(tooWide.has_value());
  EXPECT_EQ(tooWide.error().Message().rfind("jpeg: ", 0), 0u);
  EXPECT_EQ(sizeOf(EncodeJPEG(NewGray(30, 20), 80)), (Rect{0, 0, 30, 20}));
}

TEST(EncodeJPEG, QualityIsPassedOn) {
  Image page = pages::TextPage({.dpi = 60, .color = true});
  auto low = EncodeJPEG(page, 20), high = EncodeJPEG(page, 95), clamped = EncodeJPEG(page, 500);
  ASSERT_TRUE(low && high && clamped);
  EXPECT_LT(low->size(), high->size());
  EXPECT_EQ(*clamped, *EncodeJPEG(page, 100));
}

TEST(ShrinkJPEG, NarrowsOnlyWiderPages) {
  struct Case {
    int w, h, maxWidth;
    Rect want;
  } cases[] = {
      {1275, 1650, 1600, {0, 0, 1275, 1650}},
      {2550, 3300, 1600, {0, 0, 1600, 2070}},
      {2550, 3300, 0, {0, 0, 2550, 3300}},
      {2550, 3300, -5, {0, 0, 2550, 3300}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizeOf(ShrinkJPEG(marked(c.w, c.h), c.maxWidth, 60)), c.want) << c.w << " max " << c.maxWidth;
  }
}

TEST(ShrinkJPEG, QualityAndErrors) {
  std::string page = pages::ToJPEG(pages::TextPage({.dpi = 60, .color = true}), 95);
  auto low = ShrinkJPEG(page, 0, 30), high = ShrinkJPEG(page, 0, 90);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  auto bad = ShrinkJPEG("not an image", 1600, 60);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "image: unknown format");
}

TEST(TransformJPEG, SizesAndTurns) {
  struct Case {
    const char* name;
    int w, h, maxWidth, rotation;
    Rect want;
    int turned;  // the clockwise turn the page must show
  } cases[] = {
      {"quarter turn narrows first", 2000, 3000, 1000, 90, {0, 0, 1000, 667}, 90},
      {"no limit", 200, 300, 0, 90, {0, 0, 300, 200}, 90},
      {"45 is no turn", 200, 300, 0, 45, {0, 0, 200, 300}, 0},
      {"100 is no turn", 200, 300, 0, 100, {0, 0, 200, 300}, 0},
      {"-270 is a quarter turn", 200, 300, 0, -270, {0, 0, 300, 200}, 90},
      {"720 is no turn", 200, 300, 0, 720, {0, 0, 200, 300}, 0},
      {"half turn narrows by width", 2000, 3000, 1000, 180, {0, 0, 1000, 1500}, 180},
      {"narrow enough", 800, 900, 1000, 270, {0, 0, 900, 800}, 270},
      // Rounding the width would give a height of 1333: the limit holds after the turn.
      {"limit holds after a turn", 3, 2000, 1000, 90, {0, 0, 1000, 2}, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = TransformJPEG(marked(c.w, c.h), c.maxWidth, c.rotation, 80);
    EXPECT_EQ(sizeOf(jpeg), c.want);
    if (!jpeg || c.want.Width() < 8 || c.want.Height() < 8) continue;
    RGBA px = toRGBA(*DecodeImage(*jpeg));
    // The block drawn at the top left moves one corner clockwise per quarter turn.
    const int right = c.want.Width() - 2, bottom = c.want.Height() - 2;
    const int x = c.turned == 90 || c.turned == 180 ? right : 1;
    const int y = c.turned == 180 || c.turned == 270 ? bottom : 1;
    EXPECT_LT(px.At(x, y)[0], 60);
  }
  auto bad = TransformJPEG("", 1000, 90, 80);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "image: unknown format");
}

}  // namespace
}  // namespace sablekit::pipeline
