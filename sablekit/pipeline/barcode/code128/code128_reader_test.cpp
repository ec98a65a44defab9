#include "sablekit/pipeline/barcode/code128/code128_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/code128/code128_templates.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace sym = qp_testing::symbols;

constexpr double kInk = 40, kPaper = 210;

struct Look {
  double m = 2;
  double sigma = 0.6;
  double dil = 0;
  double noise = 0;
  unsigned seed = 1;
};

// The symbols as the template renderer draws them, 15 px of paper on each side.
std::vector<double> profileOf(std::span<const int> syms, const Look& look) {
  std::vector<int> runs = runs128(syms);
  double modules = 11.0 * syms.size() + 13;
  int n = 30 + static_cast<int>(std::ceil(modules * look.m));
  auto p = renderRuns(runs, 15, n, look.m, look.sigma, look.dil, kInk, kPaper);
  sym::AddNoise(p, look.noise, look.seed);
  return p;
}

parse read(std::span<const double> p, int mode = kModeStandard) {
  templateCache cache;
  return decodeCode128(cache, p, Deadline::Unlimited(), mode);
}

TEST(DecodeCode128, RoundTripsAcrossModuleWidthsBlurSpreadAndNoise) {
  struct Case {
    const char* text;
    Look look;
  };
  for (const auto& c : std::vector<Case>{
           {"QP-2026-0042", {2.0, 0.6, 0, 0}},
           {"Hello World", {1.1, 0.45, 0.2, 3}},
           {"INV 77813", {1.2, 0.8, 0, 3}},
           {"lower case", {1.5, 0.45, 0.4, 3}},
           {"A/B+C%D", {3.0, 0.8, -0.2, 8}},
           {"0123456789", {4.5, 1.2, 0.5, 10}},
       }) {
    auto syms = sym::Code128ValuesB(c.text);
    auto p = profileOf(syms, c.look);
    parse r = read(p);
    EXPECT_TRUE(r.ok) << c.text << " " << r.info;
    EXPECT_EQ(r.text, c.text) << r.info;
    EXPECT_EQ(r.syms, syms);
    EXPECT_TRUE(r.structOK);
    EXPECT_TRUE(r.fixed.empty());
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.n, static_cast<int>(syms.size()));
    EXPECT_EQ(r.trace.size(), syms.size());
    auto back = read(reversed(p));
    EXPECT_FALSE(back.ok) << c.text << " read backwards as " << back.text;
  }
}

TEST(DecodeCode128, DiagnosticTextOfAnAcceptedRead) {
  parse r = read(profileOf(sym::Code128ValuesB("QP-2026-0042"), {2.0, 0.45, 0, 0}));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.info.starts_with("N=14 m=2.000 s=0.45 d=0.0 ncc=false syms=14 stopped=true end=")) << r.info;
  EXPECT_TRUE(r.info.ends_with(" chk=true fixed=[]")) << r.info;
  EXPECT_NE(r.info.find(" meanSSD="), std::string::npos);
  EXPECT_NE(r.info.find(" margin="), std::string::npos);
}

TEST(DecodeCode128, InkTouchingTheProfileEndsGivesTheEmptyRead) {
  auto p = profileOf(sym::Code128ValuesB("EDGE-1"), {2.0, 0.6, 0, 0});
  for (auto cut : {std::span<const double>(p).subspan(15), std::span<const double>(p).first(p.size() - 15)}) {
    parse r = read(cut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.score, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(r.syms.empty());
    EXPECT_TRUE(r.info.empty());
    EXPECT_FALSE(r.structOK);
  }
  EXPECT_EQ(read(std::vector<double>{}).score, std::numeric_limits<double>::infinity());

  // Ink over 25 px fits no symbol count (module width below 0.8 px even for 3 symbols): the
  // rankings stay empty and no full search is made.
  std::vector<double> shortInk(60, kPaper);
  for (int i = 20; i < 45; i += 2) shortInk[i] = kInk;
  for (int mode : {kModeStandard, kModeExtended}) {
    parse r = read(shortInk, mode);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.info, "TOP(rejected) ");
  }
}

TEST(CandidateCounts128, NearestTheEstimateFirstFarBelowLast) {
  // Twenty bars: nEst = (20 - 4) / 3 = 5. A span of 260 px allows N = 3..28.
  auto counts = candidateCounts128(260, (20 - 4) / 3);
  std::vector<int> want = {5, 4, 6};
  for (int n = 7; n <= 26; ++n) want.push_back(n);
  want.insert(want.end(), {3, 27, 28});  // 3 costs 22, as 27 does, and came first
  EXPECT_EQ(counts, want);
  // Module widths out of 0.8..6 are never tried.
  EXPECT_EQ(candidateCounts128(30, 1), std::vector<int>{});
  EXPECT_EQ(candidateCounts128(40, 1), std::vector<int>{3});
  EXPECT_EQ(candidateCounts128(1000, 30).front(), 30);
  EXPECT_EQ(candidateCounts128(1000, 30).back(), 14);  // the farthest below the estimate
}

// A template set matching the profiles of profileOf exactly.
const templates& exactTemplates(templateCache& cache, const Look& look) {
  return *cache.get({look.m, look.sigma, look.dil, kInk, kPaper, false}, buildTemplates);  // the cache keeps it
}

TEST(MatchCode128, StartSymbolMustNotTrailTheBestOtherSymbolByMoreThan30Percent) {
  Look look{2.0, 0.6, 0, 0};
  std::vector<int> noStart = {40, 69, 76, 76, 79, 55};
  auto p = profileOf(noStart, look);
  templateCache cache;
  symbolWalk w = matchCode128(p, 15, exactTemplates(cache, look), p.size() - 15.0);
  EXPECT_TRUE(w.syms.empty());
  EXPECT_FALSE(w.stopped);
}

TEST(MatchCode128, OutlierSymbolEndsTheWalkUnstopped) {
  Look look{2.0, 0.6, 0, 0};
  auto syms = sym::Code128ValuesB("OUTLIER9");
  auto p = profileOf(syms, look);
  // The sixth symbol (position 5) becomes a one-pixel checkerboard: nothing fits there.
  for (int i = 15 + 5 * 22; i < 15 + 6 * 22; ++i) p[i] = i % 2 ? kInk : kPaper;
  templateCache cache;
  symbolWalk w = matchCode128(p, 15, exactTemplates(cache, look), 15 + (11.0 * syms.size() + 13) * 2);
  EXPECT_FALSE(w.stopped);
  ASSERT_EQ(w.syms.size(), 6u);  // the outlier stays in the list
  EXPECT_EQ(std::vector<int>(w.syms.begin(), w.syms.begin() + 5), std::vector<int>(syms.begin(), syms.begin() + 5));
  double mean = 0;
  for (int i = 0; i < 5; ++i) mean += w.trace[i].best / 5;
  EXPECT_GT(w.trace[5].best, 6 * mean + 3000);
  parse r = read(p);
  EXPECT_FALSE(r.ok);
}

TEST(MatchCode128, StopMustEndNearTheInkEnd) {
  Look look{2.0, 0.6, 0, 0};
  auto syms = sym::Code128ValuesB("STOP");
  auto p = profileOf(syms, look);
  p.resize(p.size() + 60, kPaper);
  templateCache cache;
  const double inkEnd = 15 + (11.0 * syms.size() + 13) * 2;
  symbolWalk at = matchCode128(p, 15, exactTemplates(cache, look), inkEnd);
  EXPECT_TRUE(at.stopped);
  EXPECT_EQ(at.syms, syms);
  EXPECT_NEAR(at.end, inkEnd, 0.5);
  // Claimed 2.5 px further: the stop is passed over and a symbol is taken in its place.
  symbolWalk past = matchCode128(p, 15, exactTemplates(cache, look), inkEnd + 2.5);
  EXPECT_FALSE(past.stopped);
  EXPECT_GT(past.syms.size(), syms.size());
  EXPECT_EQ(std::vector<int>(past.syms.begin(), past.syms.begin() + syms.size()), syms);
}

TEST(DecodeCode128, SingleSymbolCorrectionFixesAnAmbiguousSymbol) {
  // Position 4 is printed as a blend leaning towards a symbol that breaks the checksum.
  auto good = sym::Code128ValuesB("QP-77104");
  auto bad = good;
  bad[4] = 50;
  Look look{2.0, 0.6, 0.2, 0};
  auto pg = profileOf(good, look);
  auto pb = profileOf(bad, look);
  std::vector<double> p(pg.size());
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = 0.45 * pg[i] + 0.55 * pb[i];
  parse r = read(p);
  EXPECT_TRUE(r.ok) << r.info;
  EXPECT_EQ(r.text, "QP-77104");
  EXPECT_EQ(r.fixed, std::vector<int>{4});
  EXPECT_EQ(r.syms, good);
  EXPECT_EQ(r.trace[4].sym, 50);  // the trace keeps what was matched
  EXPECT_GT(r.margin, 1.3);
  EXPECT_NE(r.info.find("fixed=[4]"), std::string::npos);
}

TEST(DecodeCode128, RejectsReadsThatFailTheirChecks) {
  Look look{2.0, 0.6, 0, 0};
  auto wrongCheck = sym::Code128ValuesB("QP-55555");
  wrongCheck.back() = (wrongCheck.back() + 40) % 103;
  std::vector<int> control = {kCode128StartA, 33, 65, 34, 35};  // "A", 0x01, "B", "C"
  control.push_back(code128CheckSymbol(control));
  struct Case {
    const char* name;
    std::vector<int> syms;
    bool structOK;
  };
  for (const auto& c : std::vector<Case>{
           {"wrong check symbol", wrongCheck, true},
           {"control character", control, true},
           {"three characters", sym::Code128ValuesB("ABC"), true},
       }) {
    parse r = read(profileOf(c.syms, look));
    EXPECT_FALSE(r.ok) << c.name << ": " << r.info;
    EXPECT_EQ(r.structOK, c.structOK) << c.name << ": " << r.info;
    EXPECT_TRUE(r.info.starts_with("TOP(rejected) ")) << c.name << ": " << r.info;
  }
}

TEST(DecodeCode128, CheapModeOnlyRunsTheCheapPass) {
  auto wrongCheck = sym::Code128ValuesB("QP-55555");
  wrongCheck.back() = (wrongCheck.back() + 40) % 103;
  parse r = read(profileOf(wrongCheck, {2.0, 0.6, 0, 0}), kModeCheap);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.info.starts_with("CHEAP N=")) << r.info;
  EXPECT_EQ(r.sig, 0.45);
  EXPECT_FALSE(r.ncc);
  EXPECT_TRUE(read(profileOf(sym::Code128ValuesB("QP-55555"), {2.0, 0.45, 0, 0}), kModeCheap).ok);
}

// A clock that moves 1 ms every time it is read, so a deadline passes after a known number of tests.
class TickingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return base::WallTime{} + tick(); }
  base::MonoTime Monotonic() const override { return base::MonoTime{} + tick(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }

 private:
  base::Duration tick() const { return std::chrono::milliseconds(++reads_); }
  mutable int reads_ = 0;
};

TEST(DecodeCode128, DeadlineEndsTheSearchWithItsBestRejectedRead) {
  auto wrongCheck = sym::Code128ValuesB("QP-55555");
  wrongCheck.back() = (wrongCheck.back() + 40) % 103;
  auto p = profileOf(wrongCheck, {2.0, 0.6, 0, 0});
  templateCache cache;

  base::FakeClock fake;
  Deadline passed{&fake, fake.Monotonic() - std::chrono::milliseconds(1)};
  parse none = decodeCode128(cache, p, passed, kModeStandard);
  EXPECT_EQ(none.info, "BUDGET ");
  EXPECT_EQ(none.score, std::numeric_limits<double>::infinity());

  TickingClock ticking;
  Deadline soon = Deadline::After(ticking, std::chrono::milliseconds(4));
  parse r = decodeCode128(cache, p, soon, kModeExtended);
  EXPECT_TRUE(r.info.starts_with("BUDGET N=")) << r.info;
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace sablekit::pipeline
