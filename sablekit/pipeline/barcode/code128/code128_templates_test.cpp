#include "sablekit/pipeline/barcode/code128/code128_templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"

namespace sablekit::pipeline {
namespace {

constexpr double kInk = 30, kPaper = 220;

// The modules of a run list as ink (true) or paper, bar first.
std::vector<bool> modulesOf(std::span<const std::uint8_t> runs) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < runs.size(); ++i) out.insert(out.end(), runs[i], i % 2 == 0);
  return out;
}

// With sharp edges and whole-pixel modules every sample is plainly ink or paper: the sample whose
// centre lies in module j of a pattern starting at `start` is that module's colour.
void expectSharp(std::span<const double> got, const std::vector<bool>& modules, double start, double m,
                 const std::string& what) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double j = std::floor((i + 0.5 - start) / m);
    const bool ink = j >= 0 && j < static_cast<double>(modules.size()) && modules[static_cast<std::size_t>(j)];
    EXPECT_NEAR(got[i], ink ? kInk : kPaper, 1e-6) << what << " sample " << i;
  }
}

TEST(BuildTemplates, SizesFollowTheModuleWidth) {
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
    EXPECT_EQ(t.pats.size(), static_cast<std::size_t>(c.nf) * kCode128SymbolCount * c.width);
    EXPECT_EQ(t.patsZ.size(), t.pats.size());
  }
  EXPECT_TRUE(buildTemplates({1.5, 0.6, 0, kInk, kPaper, false}).patsZ.empty());
}

TEST(BuildTemplates, SymbolsAndStopAtEveryPhaseAreTheirBarPatterns) {
  const templates t = buildTemplates({2.0, 0.02, 0, kInk, kPaper, true});
  ASSERT_EQ(t.nf, 5);
  for (int k = 0; k < t.nf; ++k) {
    const double start = 1 + static_cast<double>(k) / t.nf;
    for (int s : {0, 57, 98, 103, 104, 105}) {
      expectSharp(t.pat(k, s), modulesOf(kCode128Patterns[s]), start, 2.0,
                  "symbol " + std::to_string(s) + " phase " + std::to_string(k));
      // The correlation copy: mean 0, length 1, dark where the template is dark.
      auto z = t.patZ(k, s);
      const double mean = std::accumulate(z.begin(), z.end(), 0.0) / static_cast<double>(z.size());
      const double norm = std::inner_product(z.begin(), z.end(), z.begin(), 0.0);
      EXPECT_NEAR(mean, 0, 1e-9);
      EXPECT_NEAR(norm, 1, 1e-9);
      for (std::size_t i = 0; i < z.size(); ++i) EXPECT_EQ(z[i] < 0, t.pat(k, s)[i] < (kInk + kPaper) / 2);
    }
    expectSharp(t.stop(k), modulesOf(kCode128Stop), start, 2.0, "stop phase " + std::to_string(k));
  }
}

TEST(BuildTemplates, BlurKeepsTheInkAndSpreadWidensEveryBar) {
  // Blur moves ink, it never adds or removes it (up to the table's steps); each of a symbol's three
  // bars gains 2 × spread.
  const double m = 3, sigma = 0.45;
  for (double dil : {0.0, 0.4, -0.3}) {
    const templates t = buildTemplates({m, sigma, dil, kInk, kPaper, false});
    for (int s : {0, 64, 105}) {
      const auto& p = kCode128Patterns[s];
      const double want = (p[0] + p[2] + p[4]) * m + 6 * dil;
      double ink = 0;
      for (double v : t.pat(0, s)) ink += (kPaper - v) / (kPaper - kInk);
      EXPECT_NEAR(ink, want, 0.1) << "symbol " << s << " spread " << dil;
    }
  }
}

}  // namespace
}  // namespace sablekit::pipeline
