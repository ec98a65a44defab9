// Formatting shared by the template readers' diagnostic texts.
#pragma once

#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace sablekit::pipeline {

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
