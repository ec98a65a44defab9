#include "sablekit/pipeline/barcode/template/bar_templates.h"

#include <cmath>
#include <cstdint>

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
  return {pats.data() + (static_cast<std::size_t>(k) * count + s) * width, static_cast<std::size_t>(width)};
}

std::span<const double> templates::patZ(int k, int s) const {
  return {patsZ.data() + (static_cast<std::size_t>(k) * count + s) * width, static_cast<std::size_t>(width)};
}

std::span<const double> templates::stop(int k) const {
  return {stops.data() + static_cast<std::size_t>(k) * stopW, static_cast<std::size_t>(stopW)};
}

std::span<const double> templates39::pat(int k, int c) const {
  return {pats.data() + (static_cast<std::size_t>(k) * count + c) * width, static_cast<std::size_t>(width)};
}

std::shared_ptr<const templates> templateCache::get(model md, build128 build) {
  md.m = roundModule(md.m);
  auto it = sets_.find(md);
  if (it == sets_.end()) {
    auto set = std::make_shared<const templates>(build(md));
    bytes_ += set->bytes();
    it = sets_.emplace(md, entry<templates>{std::move(set), 0}).first;
  }
  it->second.used = ++tick_;
  auto out = it->second.set;
  trim();
  return out;
}

std::shared_ptr<const templates39> templateCache::get39(model39 md, build39 build) {
  md.m = roundModule(md.m);
  auto it = sets39_.find(md);
  if (it == sets39_.end()) {
    auto set = std::make_shared<const templates39>(build(md));
    bytes_ += set->bytes();
    it = sets39_.emplace(md, entry<templates39>{std::move(set), 0}).first;
  }
  it->second.used = ++tick_;
  auto out = it->second.set;
  trim();
  return out;
}

void templateCache::trim() {
  // Drops least recently used sets until under the limit; the set just asked for (the newest
  // tick) always stays. A linear scan: it runs only past the limit, over a few hundred sets.
  while (bytes_ > maxBytes_ && sets_.size() + sets39_.size() > 1) {
    auto oldest = sets_.end();
    auto oldest39 = sets39_.end();
    std::uint64_t at = UINT64_MAX;
    for (auto it = sets_.begin(); it != sets_.end(); ++it) {
      if (it->second.used < at) {
        at = it->second.used;
        oldest = it;
      }
    }
    for (auto it = sets39_.begin(); it != sets39_.end(); ++it) {
      if (it->second.used < at) {
        at = it->second.used;
        oldest39 = it;
        oldest = sets_.end();
      }
    }
    if (oldest39 != sets39_.end()) {
      bytes_ -= oldest39->second.set->bytes();
      sets39_.erase(oldest39);
    } else {
      bytes_ -= oldest->second.set->bytes();
      sets_.erase(oldest);
    }
  }
}

}  // namespace sablekit::pipeline
