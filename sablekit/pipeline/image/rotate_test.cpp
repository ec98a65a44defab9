#include "sablekit/pipeline/image/rotate.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

Bytes rgba(const Image& img) { return toRGBA(img).pix; }

Image mustRotate(Image img, int degrees) {
  auto r = Rotate(std::move(img), degrees);
  EXPECT_TRUE(r.has_value()) << degrees;
  return r ? std::move(*r) : Image{};
}

TEST(RotationFor, Bands) {
  struct Case {
    double angle;
    int want;
  } cases[] = {{0, 0},     {49.99, 0},    {50, 90}, {149.99, 90}, {150, 180}, {249.99, 180},
               {250, 270}, {349.99, 270}, {350, 0}, {359.9, 0},   {90, 90},   {270, 270}};
  for (const auto& c : cases) EXPECT_EQ(RotationFor(c.angle), c.want) << c.angle;
}

TEST(Rotate, MatchesAnIndependentTurnForEveryLayout) {
  Image grey = pages::TextPage({.dpi = 30});
  Image colour = pages::TextPage({.dpi = 30, .color = true});
  for (int d : {90, 180, 270}) {
    SCOPED_TRACE(d);
    Image g = mustRotate(grey, d);
    EXPECT_TRUE(std::holds_alternative<Gray>(g));
    EXPECT_EQ(rgba(g), rgba(pages::Turned(grey, d)));
    Image c = mustRotate(colour, d);
    EXPECT_TRUE(std::holds_alternative<RGBA>(c));
    EXPECT_EQ(rgba(c), rgba(pages::Turned(colour, d)));
  }
}

TEST(Rotate, QuarterTurnMovesAPixelClockwise) {
  Image img = pages::GrayCanvas(5, 3);
  pages::FillRect(img, {1, 0, 2, 1}, pages::kBlack);  // (1, 0) of a 5 × 3 image
  struct Case {
    int degrees;
    Rect size;
    int x, y;
  } cases[] = {
      {90, {0, 0, 3, 5}, 2, 1}, {180, {0, 0, 5, 3}, 3, 2}, {270, {0, 0, 3, 5}, 0, 3}, {-90, {0, 0, 3, 5}, 0, 3}};
  for (const auto& c : cases) {
    Image r = mustRotate(img, c.degrees);
    ASSERT_EQ(Bounds(r), c.size) << c.degrees;
    EXPECT_EQ(std::get<Gray>(r).At(c.x, c.y), 0) << c.degrees;
  }
}

TEST(Rotate, RoundTrips) {
  Image colour = pages::TextPage({.dpi = 25, .color = true});
  const auto want = rgba(colour);
  EXPECT_EQ(rgba(mustRotate(mustRotate(colour, 90), 270)), want);
  EXPECT_EQ(rgba(mustRotate(mustRotate(colour, 180), 180)), want);
  EXPECT_EQ(rgba(mustRotate(mustRotate(colour, 90), -90)), want);
  Image four = colour;
  for (int i = 0; i < 4; i++) four = mustRotate(std::move(four), 90);
  EXPECT_EQ(rgba(four), want);
  EXPECT_EQ(rgba(mustRotate(colour, -90)), rgba(mustRotate(colour, 270)));
}

TEST(Rotate, WholeTurnsKeepTheSameImage) {
  Image img = pages::GrayCanvas(7, 3);
  const std::uint8_t* pixels = std::get<Gray>(img).pix.data();
  Image same = mustRotate(std::move(img), 720);
  EXPECT_EQ(std::get<Gray>(same).pix.data(), pixels);
}

TEST(Rotate, YCbCrBecomesRGBA) {
  YCbCr c;
  c.rect = {0, 0, 4, 2};
  c.ratio = Subsample::k422;
  c.y_stride = 4;
  c.c_stride = 2;
  c.y = {10, 20, 30, 40, 50, 60, 70, 80};
  c.cb = {100, 150, 120, 130};
  c.cr = {140, 110, 128, 90};
  Image img = c;
  Image r = mustRotate(img, 90);
  ASSERT_TRUE(std::holds_alternative<RGBA>(r));
  EXPECT_EQ(rgba(r), rgba(pages::Turned(Image(toRGBA(img)), 90)));
}

TEST(Rotate, OnlyRightAngles) {
  for (int d : {45, 100, -1, 359}) {
    auto r = Rotate(pages::GrayCanvas(2, 2), d);
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_EQ(r.error().Message(), "rotate: " + std::to_string(d) + " degrees is not a multiple of 90");
  }
}

}  // namespace
}  // namespace sablekit::pipeline
