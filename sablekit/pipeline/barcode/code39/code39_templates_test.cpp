#include "sablekit/pipeline/barcode/code39/code39_templates.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sablekit/pipeline/barcode/code39/code39_reader.h"

namespace sablekit::pipeline {
namespace {

constexpr double kInk = 30, kPaper = 220;

TEST(BuildTemplates39, SizesAndWideElements) {
  templates39 t = buildTemplates39({1.8, 2.5, 0.45, 0, kInk, kPaper});
  EXPECT_EQ(t.nf, 10);
  EXPECT_DOUBLE_EQ(t.charW, 1.8 * 13.5);
  EXPECT_DOUBLE_EQ(t.symW, 1.8 * 14.5);
  EXPECT_EQ(t.width, static_cast<int>(std::ceil(1.8 * 13.5)) + 3);
  EXPECT_EQ(t.pats.size(), 10u * 44 * t.width);
  // Every character is three wide and six narrow elements, bar first: 3r + 6 modules.
  for (int c = 0; c < 44; ++c) {
    auto runs = code39Runs(c, 2.5);
    int wide = 0;
    for (double r : runs) wide += r == 2.5;
    EXPECT_EQ(wide, 3) << kCode39Chars[c];
  }
  // "*" is narrow bar, wide space, narrow bar, narrow space, wide bar, narrow, wide, narrow, narrow.
  EXPECT_EQ(code39Runs(kCode39Star, 2.5), (std::array<double, 9>{1, 2.5, 1, 1, 2.5, 1, 2.5, 1, 1}));
}

TEST(BuildTemplates39, SharpTemplatesAreTheCharactersBars) {
  // Whole-pixel modules, sharp edges, phase 0 (start 1): "*" = bar 0..2, space, bar 6..8, ...
  const templates39 t = buildTemplates39({2, 3, 0.02, 0, kInk, kPaper});
  const auto runs = code39Runs(kCode39Star, 3);
  std::vector<bool> modules;
  for (std::size_t i = 0; i < runs.size(); ++i) modules.insert(modules.end(), static_cast<int>(runs[i]), i % 2 == 0);
  auto got = t.pat(0, kCode39Star);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double j = std::floor((i + 0.5 - 1) / 2);
    const bool ink = j >= 0 && j < static_cast<double>(modules.size()) && modules[static_cast<std::size_t>(j)];
    EXPECT_NEAR(got[i], ink ? kInk : kPaper, 1e-6) << i;
  }
}

}  // namespace
}  // namespace sablekit::pipeline
