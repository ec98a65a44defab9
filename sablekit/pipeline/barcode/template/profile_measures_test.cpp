#include "sablekit/pipeline/barcode/template/profile_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sablekit::pipeline {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Paper (200) with one stretch of ink (40) over [from, to).
std::vector<double> inkStretch(int n, int from, int to) {
  std::vector<double> p(n, 200);
  for (int i = from; i < to; ++i) p[i] = 40;
  return p;
}

TEST(LevelsP5, FifthAndNinetyFifthPercentiles) {
  std::vector<double> p;
  for (int i = 0; i < 40; ++i) p.push_back(100 + (i * 7) % 40);  // 100..139 shuffled
  levels l = levelsP5(p);
  EXPECT_EQ(l.ink, 102);    // index 40/20 = 2
  EXPECT_EQ(l.paper, 138);  // index 760/20 = 38
}

TEST(InkExtent, CrossingsAndRejects) {
  // Crossing halfway between samples 4 and 5, and between 30 and 31.
  auto p = inkStretch(40, 5, 31);
  auto e = inkExtentAt(p, 120);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->a, 4.5);
  EXPECT_DOUBLE_EQ(e->b, 30.5);
  EXPECT_TRUE(inkExtent(p, 40, 200));

  struct Reject {
    const char* name;
    std::vector<double> p;
  };
  for (const auto& r : std::vector<Reject>{
           {"ink at the first sample", inkStretch(40, 0, 30)},
           {"ink at the last sample", inkStretch(40, 10, 40)},
           {"ink over 20 samples only", inkStretch(40, 5, 25)},  // last - first = 19
           {"no ink", std::vector<double>(40, 200)},
       }) {
    EXPECT_FALSE(inkExtentAt(r.p, 120)) << r.name;
  }
  EXPECT_TRUE(inkExtentAt(inkStretch(40, 5, 26), 120));  // last - first = 20
}

TEST(BarCount, BarsAndInkRatio) {
  std::vector<double> p(30, 200);
  for (int i : {5, 6, 9, 12, 13, 14}) p[i] = 40;
  barTally t = barCount(p, 4.5, 14.5, 40, 200);
  EXPECT_EQ(t.bars, 3);
  EXPECT_DOUBLE_EQ(t.inkRatio, 6 / 11.0);
}

TEST(EdgeNear, LeadingEdgesOnlyNearestFirstWithinRadius) {
  std::vector<double> p = {200, 200, 200, 100, 100, 200, 200, 150, 40, 40, 200, 200};
  // Mid level 120. Leading edges: between 2 and 3 at 2 + 80/100 + 0.5; between 7 and 8 at 7 + 30/110 + 0.5.
  EXPECT_DOUBLE_EQ(*edgeNear(p, 3.4, 1, 40, 200), 2 + 0.8 + 0.5);
  double second = 7 + 30.0 / 110 + 0.5;
  EXPECT_DOUBLE_EQ(*edgeNear(p, 7.5, 1, 40, 200), second);
  EXPECT_FALSE(edgeNear(p, 5.5, 1, 40, 200));  // a trailing edge is not a leading edge
  EXPECT_FALSE(edgeNear(p, 4.2, 1, 40, 200));  // 1.2 away
  EXPECT_FALSE(edgeNear(p, -50, 1, 40, 200));
  EXPECT_FALSE(edgeNear(p, 1e300, 1, 40, 200));
}

TEST(OrderDils, NearestFirstTiesKeepTableOrder) {
  EXPECT_EQ(orderDils(0), (std::array<double, 6>{0, 0.3, -0.3, 0.6, -0.6, 0.9}));
  EXPECT_EQ(orderDils(0.5), (std::array<double, 6>{0.6, 0.3, 0.9, 0, -0.3, -0.6}));
}

TEST(Margins, RatiosOfSecondToBest) {
  std::vector<symMatch> trace = {{1, 10, 20, 2}, {2, 10, 40, 3}, {3, 0, 5, 4}, {4, 10, kInf, -1}};
  marginPair m = margins(trace);
  EXPECT_DOUBLE_EQ(m.mean, 3);
  EXPECT_DOUBLE_EQ(m.min, 2);

  std::vector<symMatch> noSecond = {{1, 10, kInf, -1}, {2, 3, kInf, -1}};
  m = margins(noSecond);
  EXPECT_EQ(m.mean, 0);
  EXPECT_EQ(m.min, kInf);
}

TEST(SeqSSD, ZeroOnItsOwnRenderingInfinityOnTooFewSamples) {
  std::vector<int> runs = {2, 1, 2, 2, 2, 2, 2, 3, 3, 1, 1, 1, 2};
  model md{2.0, 0.6, 0.3, 40, 200, false};
  auto p = renderRuns(runs, 6.25, 70, md.m, md.sigma, md.dil, md.ink, md.paper);
  EXPECT_EQ(seqSSD(p, 6.25, 6.25 + 48, runs, md), 0);
  EXPECT_GT(seqSSD(p, 7.25, 7.25 + 48, runs, md), 100);
  EXPECT_EQ(seqSSD(p, 6.25, 8, runs, md), kInf);  // samples 3..11: 9 of them
}

TEST(Standardize, MeanZeroLengthOneAndConstantsStayZero) {
  std::vector<double> x = {1, 2, 3, 4, 99};
  std::vector<double> buf;
  auto z = standardize(x, 4, buf);
  ASSERT_EQ(z.size(), 4u);
  EXPECT_NEAR(z[0] + z[1] + z[2] + z[3], 0, 1e-12);
  EXPECT_NEAR(z[0] * z[0] + z[1] * z[1] + z[2] * z[2] + z[3] * z[3], 1, 1e-12);

  std::vector<double> flat(8, 77);
  std::vector<double> flatBuf;
  auto zf = standardize(flat, 8, flatBuf);
  for (double v : zf) EXPECT_EQ(v, 0);
  auto t = standardize(x, 4, buf);
  EXPECT_EQ(nccDist(zf.data(), t.data(), 4), 1);
}

TEST(Distances, SsdNccAndReversed) {
  std::vector<double> a = {1, 2, 3}, b = {2, 2, 5};
  EXPECT_EQ(ssdN(a.data(), b.data(), 3), 5);
  EXPECT_EQ(ssdN(a.data(), b.data(), 1), 1);
  EXPECT_EQ(nccDist(a.data(), b.data(), 2), 1 - 6);
  EXPECT_EQ(reversed(a), (std::vector<double>{3, 2, 1}));
}

}  // namespace
}  // namespace sablekit::pipeline
