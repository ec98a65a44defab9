#include "sablekit/pipeline/barcode/template/profile_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sablekit::pipeline {

levels levelsP5(std::span<const double> p) {
  if (p.empty()) return {};
  std::vector<double> s(p.begin(), p.end());
  std::sort(s.begin(), s.end());
  std::size_t n = s.size();
  return {s[n / 20], s[(19 * n) / 20]};
}

std::optional<inkSpan> inkExtentAt(std::span<const double> p, double threshold) {
  const int n = static_cast<int>(p.size());
  int first = -1, last = -1;
  for (int i = 0; i < n; ++i) {
    if (p[i] <= threshold) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0 || first <= 0 || last >= n - 1 || last - first < 20) return std::nullopt;
  double a = (first - 1) + (p[first - 1] - threshold) / (p[first - 1] - p[first]);
  double b = last + (p[last] - threshold) / (p[last] - p[last + 1]);
  return inkSpan{a, b};
}

std::optional<inkSpan> inkExtent(std::span<const double> p, double ink, double paper) {
  return inkExtentAt(p, (ink + paper) / 2);
}

barTally barCount(std::span<const double> p, double a, double b, double ink, double paper) {
  const double mid = (ink + paper) / 2;
  const int n = static_cast<int>(p.size());
  int from = std::max(static_cast<int>(a), 0);
  int to = std::min(static_cast<int>(b), n - 1);
  barTally t;
  int inkSamples = 0;
  bool inBar = false;
  for (int i = from; i <= to; ++i) {
    bool isInk = p[i] <= mid;
    if (isInk) {
      ++inkSamples;
      if (!inBar) ++t.bars;
    }
    inBar = isInk;
  }
  t.inkRatio = inkSamples / (b - a + 1);
  return t;
}

std::optional<double> edgeNear(std::span<const double> p, double x, double radius, double ink, double paper) {
  const double mid = (ink + paper) / 2;
  const int n = static_cast<int>(p.size());
  // Positions outside the profile have no edge; this also keeps the conversions below in range.
  if (!(x + radius >= 0 && x - radius <= n)) return std::nullopt;
  int end = static_cast<int>(std::ceil(x + radius));
  std::optional<double> nearest;
  for (int i = std::max(static_cast<int>(std::floor(x - radius)), 0); i < end && i + 1 < n; ++i) {
    if (p[i] > mid && mid >= p[i + 1]) {
      double e = i + (p[i] - mid) / (p[i] - p[i + 1]) + 0.5;
      if (!nearest || std::abs(e - x) < std::abs(*nearest - x)) nearest = e;
    }
  }
  if (nearest && std::abs(*nearest - x) <= radius) return nearest;
  return std::nullopt;
}

std::array<double, 6> orderDils(double estimate) {
  std::array<double, 6> d = kInkSpreads;
  std::stable_sort(d.begin(), d.end(),
                   [estimate](double x, double y) { return std::abs(x - estimate) < std::abs(y - estimate); });
  return d;
}

marginPair margins(std::span<const symMatch> trace) {
  double sum = 0;
  int count = 0;
  double smallest = std::numeric_limits<double>::infinity();
  for (const symMatch& t : trace) {
    if (!(t.best > 0) || !std::isfinite(t.second)) continue;
    double ratio = t.second / t.best;
    sum += ratio;
    ++count;
    smallest = std::min(smallest, ratio);
  }
  return {count > 0 ? sum / count : 0, smallest};
}

double seqSSD(std::span<const double> p, double a, double b, std::span<const int> runs, const model& md) {
  const int n = static_cast<int>(p.size());
  int lo = std::max(static_cast<int>(a) - 3, 0);
  int hi = std::min(n, static_cast<int>(b) + 4);
  if (hi - lo < 10) return std::numeric_limits<double>::infinity();
  auto r = renderRuns(runs, a, hi, md.m, md.sigma, md.dil, md.ink, md.paper);
  return ssdN(p.data() + lo, r.data() + lo, hi - lo) / (hi - lo);
}

std::span<const double> standardize(std::span<const double> x, int n, std::vector<double>& buffer) {
  if (buffer.size() < static_cast<std::size_t>(n)) buffer.resize(n);
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += x[i];
  mean /= n;
  double s = 0;
  for (int i = 0; i < n; ++i) {
    buffer[i] = x[i] - mean;
    s += buffer[i] * buffer[i];
  }
  if (s > 0) {
    double norm = std::sqrt(s);
    for (int i = 0; i < n; ++i) buffer[i] /= norm;
  }
  return {buffer.data(), static_cast<std::size_t>(n)};
}

double ssdN(const double* x, const double* y, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) {
    double d = x[i] - y[i];
    s += d * d;
  }
  return s;
}

double nccDist(const double* x, const double* y, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return 1 - s;
}

std::vector<double> reversed(std::span<const double> p) { return {p.rbegin(), p.rend()}; }

}  // namespace sablekit::pipeline
