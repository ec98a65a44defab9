#include "sablekit/pipeline/bar_templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sablekit/pipeline/code128_symbols.h"
#include "sablekit/pipeline/profile_measures.h"

namespace sablekit::pipeline {
namespace {

constexpr double kInk = 30, kPaper = 220;

double phiExact(double z) { return 0.5 * (1 + std::erf(z / std::sqrt(2.0))); }

TEST(PhiTable, ClampsOutsideFiveAndFollowsTheNormalDistribution) {
  EXPECT_EQ(phiTable(-5), 0);
  EXPECT_EQ(phiTable(-7), 0);
  EXPECT_EQ(phiTable(5), 1);
  // No interpolation: the entry at or below z, one step is 10/4096.
  for (double z : {-4.2, -1.0, -0.3, 0.0, 0.7, 2.5, 4.99}) {
    int index = static_cast<int>((z / 5 + 1) * 0.5 * 4096);
    EXPECT_EQ(phiTable(z), phiExact(-5 + 10.0 * index / 4096)) << z;
  }
}

TEST(RenderRuns, OneBarMatchesTheBlurredCoverage) {
  // A bar of 3 modules of 2 px starting at 5, spread 0.25 px each side: ink on [4.75, 11.25].
  std::vector<double> runs = {3};
  auto s = renderRunsF(runs, 5, 20, 2, 0.5, 0.25, kInk, kPaper);
  ASSERT_EQ(s.size(), 20u);
  for (int k = 0; k < 20; ++k) {
    double x = k + 0.5;
    double c = phiExact((11.25 - x) / 0.5) - phiExact((4.75 - x) / 0.5);
    EXPECT_NEAR(s[k], kPaper + c * (kInk - kPaper), 0.003 * (kPaper - kInk)) << k;
  }
  EXPECT_EQ(s[0], kPaper);   // more than 4 sigma from the bar: paper exactly
  EXPECT_EQ(s[19], kPaper);
  EXPECT_EQ(s[8], kInk);     // deeper than 4 sigma inside: ink exactly
}

TEST(RenderRuns, OverlappingSpreadBarsNeverExceedFullCoverage) {
  std::vector<int> runs = {1, 1, 1, 1, 1};
  auto s = renderRuns(runs, 2, 12, 1, 0.45, 0.9, kInk, kPaper);
  for (double v : s) EXPECT_GE(v, kInk);
  EXPECT_EQ(s[4], kInk);  // inside the merged ink
}

TEST(BuildTemplates, SizesPhasesAndPatterns) {
  struct Case {
    double m;
    int nf, width, stopW;
  };
  for (auto c : std::vector<Case>{{1.5, 10, 20, 29}, {2.0, 5, 25, 37}, {3.3, 5, 40, 60}}) {
    templates t = buildTemplates({c.m, 0.6, 0.3, kInk, kPaper, true});
    EXPECT_EQ(t.nf, c.nf) << c.m;
    EXPECT_EQ(t.nfF, c.nf);
    EXPECT_EQ(t.width, c.width) << c.m;
    EXPECT_EQ(t.stopW, c.stopW) << c.m;
    for (int k : {0, t.nf - 1}) {
      for (int s : {0, 57, 105}) {
        std::vector<int> runs(kCode128Patterns[s].begin(), kCode128Patterns[s].end());
        auto want = renderRuns(runs, 1 + static_cast<double>(k) / t.nf, t.width, c.m, 0.6, 0.3, kInk, kPaper);
        auto got = t.pat(k, s);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << c.m << " " << k << " " << s;
        std::vector<double> buf;
        auto z = standardize(want, t.width, buf);
        auto gotZ = t.patZ(k, s);
        EXPECT_TRUE(std::equal(gotZ.begin(), gotZ.end(), z.begin()));
      }
      std::vector<int> stop(kCode128Stop.begin(), kCode128Stop.end());
      auto want = renderRuns(stop, 1 + static_cast<double>(k) / t.nf, t.stopW, c.m, 0.6, 0.3, kInk, kPaper);
      auto got = t.stop(k);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }
  }
  EXPECT_TRUE(buildTemplates({1.5, 0.6, 0, kInk, kPaper, false}).patsZ.empty());
}

TEST(BuildTemplates39, SizesAndWideElements) {
  templates39 t = buildTemplates39({1.8, 2.5, 0.45, 0, kInk, kPaper});
  EXPECT_EQ(t.nf, 10);
  EXPECT_DOUBLE_EQ(t.charW, 1.8 * 13.5);
  EXPECT_DOUBLE_EQ(t.symW, 1.8 * 14.5);
  EXPECT_EQ(t.width, static_cast<int>(std::ceil(1.8 * 13.5)) + 3);
  // "*" is narrow bar, wide space, narrow bar, narrow space, wide bar, narrow, wide, narrow, narrow.
  auto star = code39Runs(43, 2.5);
  EXPECT_EQ(star, (std::array<double, 9>{1, 2.5, 1, 1, 2.5, 1, 2.5, 1, 1}));
  auto want = renderRunsF(star, 1.3, t.width, 1.8, 0.45, 0, kInk, kPaper);
  auto got = t.pat(3, 43);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

TEST(TemplateCache, ModuleWidthsWithinHalfAThousandthShareOneSet) {
  templateCache cache;
  const templates& a = cache.get({1.2344, 0.45, 0, kInk, kPaper, false});
  const templates& b = cache.get({1.2341, 0.45, 0, kInk, kPaper, false});
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.md.m, 1.234);
  EXPECT_NE(&a, &cache.get({1.2346, 0.45, 0, kInk, kPaper, false}));  // rounds to 1.235
  EXPECT_NE(&a, &cache.get({1.2344, 0.45, 0, kInk, kPaper, true}));   // other fields key unchanged
  const templates39& c = cache.get39({2.0004, 3, 0.6, 0.3, kInk, kPaper});
  EXPECT_EQ(&c, &cache.get39({1.9996, 3, 0.6, 0.3, kInk, kPaper}));
  EXPECT_EQ(c.md.m, 2.0);
}

}  // namespace
}  // namespace sablekit::pipeline
