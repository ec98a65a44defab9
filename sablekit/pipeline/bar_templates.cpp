#include "sablekit/pipeline/bar_templates.h"

#include <cmath>

#include "sablekit/pipeline/code128_symbols.h"
#include "sablekit/pipeline/profile_measures.h"

namespace sablekit::pipeline {
namespace {

constexpr int kPhiSize = 4097;

// Φ(-5 + 10 i / 4096): a table look-up is far cheaper than erf in the rendering loop.
const std::array<double, kPhiSize> kPhi = [] {
  std::array<double, kPhiSize> t{};
  for (int i = 0; i < kPhiSize; ++i) {
    double z = -5.0 + 10.0 * i / 4096.0;
    t[i] = 0.5 * (1.0 + std::erf(z / std::sqrt(2.0)));
  }
  return t;
}();

// Code 39 patterns (ISO/IEC 16388) by character value: nine elements, bar first, most
// significant bit first, a set bit meaning wide. The last is "*".
constexpr std::array<int, 44> kCode39Patterns = {
    0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124, 0x064,  // 0-9
    0x109, 0x049, 0x148, 0x019, 0x118, 0x058, 0x00D, 0x10C, 0x04C, 0x01C,  // A-J
    0x103, 0x043, 0x142, 0x013, 0x112, 0x052, 0x007, 0x106, 0x046, 0x016,  // K-T
    0x181, 0x0C1, 0x1C0, 0x091, 0x190, 0x0D0, 0x085, 0x184, 0x0C4, 0x0A8,  // U-Z, "-", ".", " ", "$"
    0x0A2, 0x08A, 0x02A, 0x094,                                            // "/", "+", "%", "*"
};

template <class Run>
std::vector<double> render(std::span<const Run> runs, double start, int n, double m, double sigma, double dil,
                           double ink, double paper) {
  std::vector<seg> bars;
  bars.reserve(runs.size() / 2 + 1);
  double pos = start;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    double w = static_cast<double>(runs[i]) * m;
    if (i % 2 == 0) bars.push_back({pos - dil, pos + w + dil});
    pos += w;
  }
  std::vector<double> out(n > 0 ? n : 0);
  double reach = 4 * sigma;
  for (int k = 0; k < n; ++k) {
    double x = k + 0.5;
    double c = 0;
    for (const seg& bar : bars) {
      if (bar.a - reach > x || x > bar.b + reach) continue;
      if (bar.a + reach < x && x < bar.b - reach) {
        c += 1;
      } else {
        c += phiTable((bar.b - x) / sigma) - phiTable((bar.a - x) / sigma);
      }
    }
    c = std::min(c, 1.0);
    out[k] = paper + c * (ink - paper);
  }
  return out;
}

double roundModule(double m) { return std::round(m * 1000) / 1000; }

}  // namespace

double phiTable(double z) {
  if (z <= -5) return 0;
  if (z >= 5) return 1;
  return kPhi[static_cast<int>((z / 5 + 1) * 0.5 * 4096)];
}

std::vector<double> renderRunsF(std::span<const double> runs, double start, int n, double m, double sigma, double dil,
                                double ink, double paper) {
  return render(runs, start, n, m, sigma, dil, ink, paper);
}

std::vector<double> renderRuns(std::span<const int> runs, double start, int n, double m, double sigma, double dil,
                               double ink, double paper) {
  return render(runs, start, n, m, sigma, dil, ink, paper);
}

int slotsFor(double m) { return m < 2 ? 10 : 5; }

std::span<const double> templates::pat(int k, int s) const {
  return {pats.data() + (static_cast<std::size_t>(k) * kCode128SymbolCount + s) * width, static_cast<std::size_t>(width)};
}

std::span<const double> templates::patZ(int k, int s) const {
  return {patsZ.data() + (static_cast<std::size_t>(k) * kCode128SymbolCount + s) * width,
          static_cast<std::size_t>(width)};
}

std::span<const double> templates::stop(int k) const {
  return {stops.data() + static_cast<std::size_t>(k) * stopW, static_cast<std::size_t>(stopW)};
}

std::span<const double> templates39::pat(int k, int c) const {
  return {pats.data() + (static_cast<std::size_t>(k) * kCode39Patterns.size() + c) * width,
          static_cast<std::size_t>(width)};
}

std::array<double, 9> code39Runs(int c, double r) {
  std::array<double, 9> runs{};
  for (int i = 0; i < 9; ++i) runs[i] = (kCode39Patterns[c] >> (8 - i)) & 1 ? r : 1.0;
  return runs;
}

templates buildTemplates(const model& md) {
  templates t;
  t.md = md;
  t.nf = slotsFor(md.m);
  t.nfF = t.nf;
  t.width = static_cast<int>(std::ceil(11 * md.m)) + 3;
  t.stopW = static_cast<int>(std::ceil(17 * md.m)) + 3;
  t.pats.reserve(static_cast<std::size_t>(t.nf) * kCode128SymbolCount * t.width);
  t.stops.reserve(static_cast<std::size_t>(t.nf) * t.stopW);
  std::vector<double> scratch;
  for (int k = 0; k < t.nf; ++k) {
    double start = 1 + static_cast<double>(k) / t.nf;
    for (int s = 0; s < kCode128SymbolCount; ++s) {
      std::array<int, 6> runs;
      std::copy(kCode128Patterns[s].begin(), kCode128Patterns[s].end(), runs.begin());
      auto pat = renderRuns(runs, start, t.width, md.m, md.sigma, md.dil, md.ink, md.paper);
      t.pats.insert(t.pats.end(), pat.begin(), pat.end());
      if (md.ncc) {
        auto z = standardize(pat, t.width, scratch);
        t.patsZ.insert(t.patsZ.end(), z.begin(), z.end());
      }
    }
    std::array<int, 7> stop;
    std::copy(kCode128Stop.begin(), kCode128Stop.end(), stop.begin());
    auto st = renderRuns(stop, start, t.stopW, md.m, md.sigma, md.dil, md.ink, md.paper);
    t.stops.insert(t.stops.end(), st.begin(), st.end());
  }
  return t;
}

templates39 buildTemplates39(const model39& md) {
  templates39 t;
  t.md = md;
  t.nf = slotsFor(md.m);
  t.nfF = t.nf;
  t.charW = md.m * (3 * md.r + 6);
  t.symW = md.m * (3 * md.r + 7);
  t.width = static_cast<int>(std::ceil(t.charW)) + 3;
  t.pats.reserve(static_cast<std::size_t>(t.nf) * kCode39Patterns.size() * t.width);
  for (int k = 0; k < t.nf; ++k) {
    double start = 1 + static_cast<double>(k) / t.nf;
    for (int c = 0; c < static_cast<int>(kCode39Patterns.size()); ++c) {
      auto runs = code39Runs(c, md.r);
      auto pat = renderRunsF(runs, start, t.width, md.m, md.sigma, md.dil, md.ink, md.paper);
      t.pats.insert(t.pats.end(), pat.begin(), pat.end());
    }
  }
  return t;
}

const templates& templateCache::get(model md) {
  md.m = roundModule(md.m);
  auto it = sets_.find(md);
  if (it == sets_.end()) it = sets_.emplace(md, buildTemplates(md)).first;
  return it->second;
}

const templates39& templateCache::get39(model39 md) {
  md.m = roundModule(md.m);
  auto it = sets39_.find(md);
  if (it == sets39_.end()) it = sets39_.emplace(md, buildTemplates39(md)).first;
  return it->second;
}

}  // namespace sablekit::pipeline
