/*
 * Checks the icon's pixels against the 44-unit grid: exactly at size 44, at truncated edges at
 * size 32, as empty for non-positive sizes, and through a PNG round trip that must decode back to
 * Draw's bytes.
 */
#include "src/appicon/appicon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

namespace quillpost::appicon {
namespace {

// These are packed the way Image::At returns them, 0xRRGGBBAA: the two colours appicon.cpp paints,
// fully opaque, and clear as all zeros.
constexpr std::uint32_t kClear = 0x00000000;
constexpr std::uint32_t kBlue = 0x20539BFF;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// The expected colour of a pixel at size 44, straight from the design's grid table.
std::uint32_t onGrid(int x, int y) {
  auto in = [&](int x0, int x1, int y0, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  // Each bar is given as its grid columns [start, end), as Draw derives them from its widths
  // table.
  const int bars[8][2] = {{14, 16}, {16, 17}, {19, 22}, {21, 22}, {24, 26}, {26, 27}, {29, 30}, {31, 33}};
  // Shapes are tested in the reverse of their painting order, so a pixel takes the colour of the
  // last shape drawn over it.
  for (const auto& b : bars) {
    if (in(b[0], b[1], 11, 23)) return kBlue;
  }
  if (in(14, 30, 27, 29) || in(14, 26, 31, 33)) return kBlue;
  if (in(10, 34, 6, 38)) return kWhite;
  if (in(2, 42, 2, 42)) return kBlue;
  return kClear;
}

// At size 44, u is exactly 1, so every grid edge is a pixel edge and all 1936 pixels must match.
TEST(AppIcon, Size44PaintsExactlyTheGrid) {
  const Image img = Draw(44);
  ASSERT_EQ(img.Width, 44);
  ASSERT_EQ(img.Height, 44);
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      ASSERT_EQ(img.At(x, y), onGrid(x, y)) << "pixel " << x << "," << y;
    }
  }
}

TEST(AppIcon, Size32Edges) {
  const Image img = Draw(32);
  ASSERT_EQ(img.Width, 32);
  struct Probe {
    int x, y;
    std::uint32_t want;
  };
  // The square covers 1..29, the page columns 7..23 and rows 4..26.
  const Probe probes[] = {
      {0, 0, kClear},   {1, 1, kBlue},    {29, 29, kBlue}, {30, 29, kClear}, {29, 30, kClear}, {31, 31, kClear},
      {6, 4, kBlue},    {7, 4, kWhite},   {7, 3, kBlue},   {23, 26, kWhite}, {24, 26, kBlue},  {23, 27, kBlue},
      {10, 8, kBlue},   {10, 7, kWhite},  {10, 15, kBlue}, {10, 16, kWhite}, {10, 19, kBlue},  {20, 19, kBlue},
      {21, 19, kWhite}, {22, 19, kWhite}, {10, 22, kBlue}, {17, 23, kBlue},  {18, 22, kWhite}, {17, 24, kWhite},
  };
  // Probes sit on both sides of truncated edges. Bar 0 spans grid rows 11..23, which scale by
  // 32/44 to pixel rows 8..15, so (10,7) and (10,16) are page.
  for (const auto& p : probes) {
    EXPECT_EQ(img.At(p.x, p.y), p.want) << "pixel " << p.x << "," << p.y;
  }
}

TEST(AppIcon, EmptyForNonPositiveSizes) {
  for (int size : {0, -1, -44}) {
    const Image img = Draw(size);
    EXPECT_EQ(img.Width, 0);
    EXPECT_TRUE(img.Pixels.empty());
    EXPECT_FALSE(PNG(size).has_value());
  }
}

TEST(AppIcon, PNGDecodesToTheDrawnPixels) {
  for (int size : {16, 32, 44, 256}) {
    auto bytes = PNG(size);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    // libpng's simplified read API decodes into 8-bit RGBA. A row stride of 0 means packed rows,
    // so the buffer can be compared byte for byte with Draw's.
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&pi, bytes->data(), bytes->size()));
    pi.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(pi));
    ASSERT_TRUE(png_image_finish_read(&pi, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(static_cast<int>(pi.width), size);
    EXPECT_EQ(pixels, Draw(size).Pixels) << "size " << size;
  }
}

}  // namespace
}  // namespace quillpost::appicon
