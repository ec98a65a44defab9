#include "sablekit/pipeline/barcode/code39/code39_templates.h"

#include <cmath>

namespace sablekit::pipeline {

namespace {

// Code 39 patterns (ISO/IEC 16388) by character value: nine elements, bar first, most
// significant bit first, a set bit meaning wide. The last is "*".
constexpr std::array<int, 44> kCode39Patterns = {
    0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124, 0x064,  // 0-9
    0x109, 0x049, 0x148, 0x019, 0x118, 0x058, 0x00D, 0x10C, 0x04C, 0x01C,  // A-J
    0x103, 0x043, 0x142, 0x013, 0x112, 0x052, 0x007, 0x106, 0x046, 0x016,  // K-T
    0x181, 0x0C1, 0x1C0, 0x091, 0x190, 0x0D0, 0x085, 0x184, 0x0C4, 0x0A8,  // U-Z, "-", ".", " ", "$"
    0x0A2, 0x08A, 0x02A, 0x094,                                            // "/", "+", "%", "*"
};

}  // namespace

std::array<double, 9> code39Runs(int c, double r) {
  std::array<double, 9> runs{};
  for (int i = 0; i < 9; ++i) runs[i] = (kCode39Patterns[c] >> (8 - i)) & 1 ? r : 1.0;
  return runs;
}

templates39 buildTemplates39(const model39& md) {
  templates39 t;
  t.md = md;
  t.count = static_cast<int>(kCode39Patterns.size());
  t.nf = slotsFor(md.m);
  t.nfF = t.nf;
  t.charW = md.m * (3 * md.r + 6);
  t.symW = md.m * (3 * md.r + 7);
  t.width = static_cast<int>(std::ceil(t.charW)) + 3;
  t.pats.reserve(static_cast<std::size_t>(t.nf) * kCode39Patterns.size() * t.width);
  for (int k = 0; k < t.nf; ++k) {
    double start = 1 + static_cast<double>(k) / t.nf;
    for (int c = 0; c < t.count; ++c) {
      auto runs = code39Runs(c, md.r);
      auto pat = renderRunsF(runs, start, t.width, md.m, md.sigma, md.dil, md.ink, md.paper);
      t.pats.insert(t.pats.end(), pat.begin(), pat.end());
    }
  }
  return t;
}

}  // namespace sablekit::pipeline
