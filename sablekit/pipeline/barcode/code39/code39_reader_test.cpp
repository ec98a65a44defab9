#include "sablekit/pipeline/barcode/code39/code39_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/barcode/code39/code39_templates.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

constexpr double kInk = 40, kPaper = 210;

std::vector<int> values39(std::string_view text) {
  std::vector<int> v = {kCode39Star};
  for (char c : text) v.push_back(static_cast<int>(kCode39Chars.find(c)));
  v.push_back(kCode39Star);
  return v;
}

struct Look {
  double m = 2;
  double r = 2.5;
  double sigma = 0.6;
  double dil = 0;
  double noise = 0;
  unsigned seed = 1;
};

// The characters as the template renderer draws them, 15 px of paper on each side.
std::vector<double> profileOf(std::span<const int> chars, const Look& look) {
  std::vector<double> runs;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0) runs.push_back(1);  // the narrow gap between characters
    auto c = code39Runs(chars[i], look.r);
    runs.insert(runs.end(), c.begin(), c.end());
  }
  double modules = 0;
  for (double r : runs) modules += r;
  int n = 30 + static_cast<int>(std::ceil(modules * look.m));
  auto p = renderRunsF(runs, 15, n, look.m, look.sigma, look.dil, kInk, kPaper);
  qp_testing::symbols::AddNoise(p, look.noise, look.seed);
  return p;
}

parse read(std::span<const double> p, int mode = kModeStandard) {
  templateCache cache;
  return decodeCode39(cache, p, Deadline::Unlimited(), mode);
}

TEST(DecodeCode39, RoundTripsAcrossModuleWidthsRatiosBlurAndNoise) {
  struct Case {
    const char* text;
    Look look;
  };
  for (const auto& c : std::vector<Case>{
           {"CODE39", {1.1, 2.5, 0.45, 0, 3}},
           {"QP-2026", {1.5, 2.0, 0.8, 0, 3}},
           {"A B$/+%.", {2.0, 3.0, 0.45, 0.3, 3}},
           {"INV77813", {3.0, 2.5, 0.8, 0.3, 6}},
           {"0123456789", {4.0, 2.2, 1.0, 0.4, 8}},
       }) {
    auto chars = values39(c.text);
    auto p = profileOf(chars, c.look);
    parse r = read(p);
    EXPECT_TRUE(r.ok) << c.text << " " << r.info;
    EXPECT_EQ(r.text, c.text) << r.info;
    EXPECT_EQ(r.syms, chars);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.n, static_cast<int>(chars.size()));
    EXPECT_TRUE(r.fixed.empty());
    EXPECT_FALSE(r.structOK);  // Code 39 reads leave it unset
    EXPECT_FALSE(r.ncc);
    auto back = read(reversed(p));
    EXPECT_FALSE(back.ok) << c.text << " read backwards as " << back.text;
  }
}

TEST(DecodeCode39, DiagnosticTextOfAnAcceptedRead) {
  parse r = read(profileOf(values39("QP-2026"), {2.0, 3.0, 0.45, 0, 0}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.ratio, 3.0);
  EXPECT_TRUE(r.info.starts_with("N=9 r=3.0 m=")) << r.info;
  EXPECT_NE(r.info.find(" s=0.45 d=0.0 syms=9 stopped=true end="), std::string::npos) << r.info;
  EXPECT_NE(r.info.find(" q="), std::string::npos);
  EXPECT_TRUE(r.info.ends_with(" fixed=[]")) << r.info;
}

TEST(RatioEstimate, WideOverNarrowRunsWithinLimits) {
  double previous = 0;
  for (double ratio : {2.0, 2.5, 3.0}) {
    auto p = profileOf(values39("RATIO"), {3.0, ratio, 0.45, 0, 0});
    auto lv = levelsP5(p);
    auto e = inkExtent(p, lv.ink, lv.paper);
    ASSERT_TRUE(e);
    double estimate = ratioEstimate(p, lv.ink, lv.paper, e->a, e->b);
    EXPECT_NEAR(estimate, ratio, 0.35) << ratio;
    EXPECT_GT(estimate, previous);
    previous = estimate;
  }
  // Fewer than 10 runs: 2.5.
  std::vector<double> few(60, 200);
  for (int i = 10; i < 20; ++i) few[i] = 40;
  for (int i = 30; i < 33; ++i) few[i] = 40;
  EXPECT_EQ(ratioEstimate(few, 40, 200, 9.5, 32.5), 2.5);
  // Extreme runs are held to 1.8..3.2.
  std::vector<double> extreme;
  for (int k = 0; k < 12; ++k) extreme.insert(extreme.end(), k % 2 ? 20 : 1, k % 2 ? 200.0 : 40.0);
  EXPECT_EQ(ratioEstimate(extreme, 40, 200, 0, extreme.size() - 1.0), 3.2);
}

TEST(Code39Candidates, RatiosNearestTheEstimateNearCountsFirst) {
  // A ratio estimate of 2.5 tries 2.6, 2.3, 2.0, 3.0 (2.0 and 3.0 equally far keep table order).
  candidates39 c = code39Candidates(200, 6, 2.5);
  std::vector<cand39> near;
  for (double r : {2.6, 2.3}) {
    for (int n = 5; n <= 8; ++n) near.push_back({n, r});
  }
  EXPECT_EQ(c.near, near);
  ASSERT_FALSE(c.far.empty());
  EXPECT_EQ(c.far.front(), (cand39{3, 2.6}));
  EXPECT_EQ(c.far.back().r, 3.0);
  std::vector<double> order;
  for (const cand39& x : c.far) {
    if (order.empty() || order.back() != x.r) order.push_back(x.r);
  }
  EXPECT_EQ(order, (std::vector<double>{2.6, 2.3, 2.0, 3.0}));
  for (const cand39& x : c.far) {
    double m = 200 / ((3 * x.r + 7) * x.n - 1);
    EXPECT_TRUE(m >= 0.8 && m <= 6.0);
  }
}

TEST(DecodeCode39, RejectsInnerStarsAndShortSymbols) {
  Look look{2.0, 2.5, 0.45, 0, 0};
  std::vector<int> innerStar = {kCode39Star, 10, 11, kCode39Star, 12, 13, kCode39Star};  // *AB*CD*
  parse r = read(profileOf(innerStar, look));
  EXPECT_FALSE(r.ok) << r.info;
  EXPECT_EQ(r.syms, innerStar);  // the inner "*" ended far from the ink end and did not stop the walk
  EXPECT_EQ(r.text, "AB*CD");

  parse shortRead = read(profileOf(values39("ABC"), look));
  EXPECT_FALSE(shortRead.ok) << shortRead.info;
  EXPECT_TRUE(shortRead.info.starts_with("TOP(rejected) ")) << shortRead.info;
  EXPECT_TRUE(read(profileOf(values39("ABCD"), look)).ok);
}

TEST(DecodeCode39, FaintBarsStillBelongToTheInkExtent) {
  Look look{2.0, 2.5, 0.45, 0, 0};
  auto p = profileOf(values39("FAINT1"), look);
  // The first bar of the start character prints faintly: below the 30 % reading level, above the middle.
  for (int i = 15; i < 17; ++i) p[i] = 150;
  parse r = read(p);
  EXPECT_TRUE(r.ok) << r.info;
  EXPECT_EQ(r.text, "FAINT1");
}

TEST(DecodeCode39, ExtendedModeSkipsTheNearCandidates) {
  auto p = profileOf(values39("NEAR42"), {2.0, 2.5, 0.45, 0, 0});
  parse standard = read(p, kModeStandard);
  EXPECT_TRUE(standard.ok) << standard.info;
  parse extended = read(p, kModeExtended);
  EXPECT_TRUE(!extended.ok || extended.ratio != standard.ratio || extended.n != standard.n) << extended.info;
}

TEST(DecodeCode39, EmptyReadsAndBudget) {
  auto p = profileOf(values39("BUDGET"), {2.0, 2.5, 0.45, 0, 0});
  parse cut = read(std::span<const double>(p).subspan(15));
  EXPECT_EQ(cut.score, std::numeric_limits<double>::infinity());
  EXPECT_EQ(cut.kind, 1);
  EXPECT_TRUE(cut.info.empty());

  base::FakeClock fake;
  templateCache cache;
  parse late = decodeCode39(cache, p, {&fake, fake.Monotonic() - std::chrono::milliseconds(1)}, kModeStandard);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.info, "BUDGET ");
  EXPECT_EQ(late.kind, 1);
}

}  // namespace
}  // namespace sablekit::pipeline
