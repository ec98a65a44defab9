// What the two template readers share: the sub-pixel offsets and blurs they try, where a
// template window lies on the profile, and the formatting of their diagnostic texts.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace sablekit::pipeline {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
// Offsets (pixels) at which each symbol position is tried.
inline constexpr std::array<double, 5> kPhaseOffsets = {-0.4, -0.2, 0, 0.2, 0.4};
// Edge blurs of the print models, the cheap passes' first.
inline constexpr std::array<double, 3> kBlurs = {0.45, 0.6, 0.8};

// Where the template window for a symbol starting at x lies: x is taken to the nearest of the nf
// phases, the window starts one sample before it (i0) and the template of phase k starts 1 + k / nf
// into its window. None when the window's first sample, or with width > 0 its last, is off the
// profile of n samples.
struct window {
  int i0 = 0;
  int k = 0;
};
inline std::optional<window> windowAt(double x, int nf, int width, int n) {
  const double q = std::round(x * nf) / nf;
  const double first = std::floor(q) - 1;
  // Written to be false for NaN too: no index is ever made from a position off the profile.
  if (!(first >= 0 && first < n)) return std::nullopt;
  window w;
  w.i0 = static_cast<int>(first);
  w.k = std::min(static_cast<int>(std::round((q - std::floor(q)) * nf)), nf - 1);
  if (width > 0 && w.i0 + width > n) return std::nullopt;
  return w;
}

// The best and the runner-up symbol at one position over every offset tried; the runner-up is
// always a different symbol from the best.
struct bestTwo {
  double best = kInf, second = kInf, bestOff = 0;
  int bestSym = -1, secondSym = -1;

  void offer(double d, int sym, double off) {
    if (d < best) {
      if (sym != bestSym) {
        second = best;
        secondSym = bestSym;
      }
      best = d;
      bestSym = sym;
      bestOff = off;
    } else if (d < second && sym != bestSym) {
      second = d;
      secondSym = sym;
    }
  }
};

// A real number with fixed decimals; infinities and NaN as "+Inf", "-Inf" and "NaN".
inline std::string fixedReal(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline const char* yesNo(bool b) { return b ? "true" : "false"; }

// A list of positions as "[3]" or "[]".
inline std::string positions(std::span<const int> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out.append(i ? " " : "").append(std::to_string(list[i]));
  return out.append("]");
}

}  // namespace sablekit::pipeline
