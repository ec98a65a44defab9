#include "sablekit/pipeline/blank.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

Image page(std::uint8_t value) { return pages::GrayCanvas(850, 1100, value); }

Image withRect(Rect r, std::uint8_t value) {
  Image img = page(255);
  pages::FillRect(img, r, {value, value, value});
  return img;
}

// The same pixels as YCbCr 4:4:4 with neutral chroma.
Image asYCbCr(const Image& grey) {
  const Gray& g = std::get<Gray>(grey);
  YCbCr c;
  c.rect = g.rect;
  c.ratio = Subsample::k444;
  c.y_stride = g.stride;
  c.c_stride = g.stride;
  c.y = g.pix;
  c.cb.assign(g.pix.size(), 128);
  c.cr.assign(g.pix.size(), 128);
  return c;
}

TEST(StdDev, WorkedValues) {
  struct Case {
    const char* name;
    Image img;
    int want;
  } cases[] = {
      {"white", page(255), 0},
      {"black", page(0), 27},
      {"grey 128", page(128), 13},
      {"left half black", withRect({0, 0, 425, 1100}, 0), 7001},
      {"small black rectangle", withRect({200, 300, 260, 320}, 0), 18},
      {"no pixels", pages::GrayCanvas(0, 0), 27},
      {"content in the right-most 15 %", withRect({723, 0, 850, 1100}, 0), 0},
      {"content in the bottom 15 %", withRect({0, 935, 850, 1100}, 0), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdDev(c.img), c.want) << c.name;
  }
}

TEST(StdDev, AreaAveragesOfWorkedPages) {
  AreaAverages halves = areaAverages(withRect({0, 0, 425, 1100}, 0));
  for (int row = 0; row < 3; row++) {
    EXPECT_EQ(halves[row][0][0], 0);
    EXPECT_EQ(halves[row][1][0], 2);
    EXPECT_EQ(halves[row][2][0], 255);
  }
  AreaAverages rect = areaAverages(withRect({200, 300, 260, 320}, 0));
  EXPECT_EQ(rect[1][1][0], 254);
  EXPECT_EQ(rect[1][1][1], 254);
  EXPECT_EQ(rect[0][0][0], 255);
}

TEST(StdDev, SameForEveryLayoutOfTheSamePixels) {
  Image grey = pages::TextPage({.dpi = 100});
  const int want = StdDev(grey);
  EXPECT_GT(want, 0);
  EXPECT_EQ(StdDev(Image(toRGBA(grey))), want);
  EXPECT_EQ(StdDev(asYCbCr(grey)), want);
}

TEST(StdDev, LegacyPackingReadsAcrossColours) {
  // One colour per area: the 24-bit reading mixes bytes of neighbouring colours, so a page with
  // identical areas but a different colour measures differently than its plain deviation.
  AreaAverages red{};
  for (auto& row : red) {
    for (auto& c : row) c = {255, 0, 0};
  }
  AreaAverages blue{};
  for (auto& row : blue) {
    for (auto& c : row) c = {0, 0, 255};
  }
  EXPECT_NE(legacyStdDev(red), legacyStdDev(blue));
  EXPECT_EQ(legacyStdDev(red), legacyStdDev(red));
}

TEST(TentWeights, BandsAndGaps) {
  auto w = tentWeights(1000);
  // Centres at (k + 0.15) × 333.3: full weight there, nothing in the last 15 %.
  EXPECT_NEAR(w[49][0], 1.0, 0.01);
  EXPECT_NEAR(w[383][1], 1.0, 0.01);
  EXPECT_NEAR(w[716][2], 1.0, 0.01);
  EXPECT_EQ(w[999][0] + w[999][1] + w[999][2], 0);
  EXPECT_EQ(w[200][0] + w[200][1] + w[200][2], 0);  // the gap between bands 0 and 1
  EXPECT_TRUE(tentWeights(0).empty());
}

}  // namespace
}  // namespace sablekit::pipeline
