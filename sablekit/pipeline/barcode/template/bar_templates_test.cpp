#include "sablekit/pipeline/barcode/template/bar_templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sablekit::pipeline {
namespace {

constexpr double kInk = 30, kPaper = 220;

double phiExact(double z) { return 0.5 * (1 + std::erf(z / std::sqrt(2.0))); }

TEST(PhiTable, ClampsOutsideFiveAndFollowsTheNormalDistribution) {
  EXPECT_EQ(phiTable(-5), 0);
  EXPECT_EQ(phiTable(-7), 0);
  EXPECT_EQ(phiTable(5), 1);
  EXPECT_EQ(phiTable(9), 1);
  // A table without interpolation: never above the true value (it takes the entry at or below z)
  // and never further below it than the distribution rises over one step of 10/4096.
  constexpr double kStep = 10.0 / 4096;
  double previous = 0;
  for (double z = -4.999; z < 5; z += 0.0371) {
    const double got = phiTable(z);
    EXPECT_LE(got, phiExact(z) + 1e-12) << z;
    EXPECT_GE(got, phiExact(z - kStep) - 1e-12) << z;
    EXPECT_GE(got, previous) << z;  // never decreasing
    previous = got;
  }
  EXPECT_NEAR(phiTable(0), 0.5, 1e-12);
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
  EXPECT_EQ(s[0], kPaper);  // more than 4 sigma from the bar: paper exactly
  EXPECT_EQ(s[19], kPaper);
  EXPECT_EQ(s[8], kInk);  // deeper than 4 sigma inside: ink exactly
}

TEST(RenderRuns, OverlappingSpreadBarsNeverExceedFullCoverage) {
  std::vector<int> runs = {1, 1, 1, 1, 1};
  auto s = renderRuns(runs, 2, 12, 1, 0.45, 0.9, kInk, kPaper);
  for (double v : s) EXPECT_GE(v, kInk);
  EXPECT_EQ(s[4], kInk);  // inside the merged ink
}

// A builder that only records its calls: what the cache keeps, not what a set holds, is tested here.
int builds = 0;
templates fakeBuild(const model& md) {
  ++builds;
  templates t;
  t.md = md;
  t.pats.assign(1000, md.m);  // 8000 bytes
  return t;
}
int builds39 = 0;
templates39 fakeBuild39(const model39& md) {
  ++builds39;
  templates39 t;
  t.md = md;
  t.pats.assign(1000, md.r);
  return t;
}

TEST(TemplateCache, ModuleWidthsWithinHalfAThousandthShareOneSet) {
  templateCache cache;
  builds = builds39 = 0;
  auto a = cache.get({1.2344, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  auto b = cache.get({1.2341, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->md.m, 1.234);
  EXPECT_NE(a, cache.get({1.2346, 0.45, 0, kInk, kPaper, false}, fakeBuild));  // rounds to 1.235
  EXPECT_NE(a, cache.get({1.2344, 0.45, 0, kInk, kPaper, true}, fakeBuild));   // other fields key unchanged
  EXPECT_EQ(builds, 3);
  auto c = cache.get39({2.0004, 3, 0.6, 0.3, kInk, kPaper}, fakeBuild39);
  EXPECT_EQ(c, cache.get39({1.9996, 3, 0.6, 0.3, kInk, kPaper}, fakeBuild39));
  EXPECT_EQ(c->md.m, 2.0);
  EXPECT_EQ(builds39, 1);
}

TEST(TemplateCache, ByteLimitDropsTheLeastRecentlyUsedSet) {
  // Room for two sets of 8000 bytes.
  templateCache cache(20000);
  builds = builds39 = 0;
  auto first = cache.get({1.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  cache.get({2.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  cache.get({1.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);  // 1.0 is now the newer
  EXPECT_EQ(builds, 2);
  cache.get39({3.0, 2.5, 0.45, 0, kInk, kPaper}, fakeBuild39);  // drops 2.0
  EXPECT_LE(cache.bytes(), 20000u);
  cache.get({1.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  EXPECT_EQ(builds, 2);
  cache.get({2.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);  // rendered again
  EXPECT_EQ(builds, 3);
  // A set that was dropped stays alive for whoever holds it.
  for (double m = 4; m < 10; ++m) cache.get({m, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  EXPECT_EQ(first->pats.size(), 1000u);
  EXPECT_EQ(first->pats.front(), 1.0);
  EXPECT_LE(cache.bytes(), 20000u);
}

TEST(TemplateCache, OneSetLargerThanTheLimitIsStillServed) {
  templateCache cache(100);
  auto a = cache.get({1.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  auto b = cache.get({1.0, 0.45, 0, kInk, kPaper, false}, fakeBuild);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace sablekit::pipeline
