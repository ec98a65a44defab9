#include "sablekit/pipeline/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sablekit::pipeline {

namespace {

constexpr int kFracBits = 14;
constexpr int kOne = 1 << kFracBits;
constexpr int kHalf = 1 << (kFracBits - 1);

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For every output position along one axis: the first source index and the fixed-point weights
// of the source samples from there on (`taps` per output, unused ones zero).
struct Taps {
  int taps = 0;
  std::vector<int> first;
  std::vector<std::int16_t> weights;
};

// `taps` is rounded up to an even number where the source is long enough, so that the vector
// code can take the samples in pairs.
Taps makeTaps(int srcLen, int dstLen) {
  double ratio = static_cast<double>(srcLen) / dstLen;
  double scale = std::max(ratio, 1.0);
  double support = 2 * scale;
  Taps t;
  t.taps = static_cast<int>(std::ceil(2 * support)) + 1;
  t.taps = std::min(srcLen, t.taps + t.taps % 2);
  t.first.resize(dstLen);
  t.weights.assign(static_cast<size_t>(dstLen) * t.taps, 0);
  std::vector<double> w(t.taps);
  for (int o = 0; o < dstLen; o++) {
    double centre = (o + 0.5) * ratio - 0.5;
    int lo = std::max(0, static_cast<int>(std::ceil(centre - support)));
    int hi = std::min(srcLen - 1, static_cast<int>(std::floor(centre + support)));
    // Keep the window inside the source and `taps` long; source samples outside it have zero weight.
    int first = std::clamp(lo, 0, srcLen - t.taps);
    hi = std::min(hi, first + t.taps - 1);
    double sum = 0;
    std::fill(w.begin(), w.end(), 0.0);
    for (int i = lo; i <= hi; i++) {
      w[i - first] = catmullRom((i - centre) / scale);
      sum += w[i - first];
    }
    std::int16_t* q = &t.weights[static_cast<size_t>(o) * t.taps];
    if (sum == 0) {  // cannot happen for a sane window, but never divide by zero
      q[std::clamp(static_cast<int>(std::lround(centre)), first, first + t.taps - 1) - first] = kOne;
    } else {
      // Quantise so that the weights add up to exactly one: flat areas stay exactly flat.
      int total = 0, big = 0;
      for (int k = 0; k < t.taps; k++) {
        q[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * kOne));
        total += q[k];
        if (q[k] > q[big]) big = k;
      }
      q[big] = static_cast<std::int16_t>(q[big] + (kOne - total));
    }
    t.first[o] = first;
  }
  return t;
}

inline std::uint8_t clampByte(int acc) {
  int v = acc >> kFracBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Premultiplied colour can never exceed its alpha; the kernel's negative lobes could push it over.
inline void clampToAlpha(std::uint8_t* px) {
  px[0] = std::min(px[0], px[3]);
  px[1] = std::min(px[1], px[3]);
  px[2] = std::min(px[2], px[3]);
}

// One row of the horizontal pass: dstW outputs of C channels from the source row.
template <int C>
void horizontalPass(const std::uint8_t* src, std::uint8_t* out, const Taps& tx, int dstW) {
#if defined(__SSE2__)
  if constexpr (C == 4) {
    if (tx.taps % 2 == 0) {
      // Two source pixels per step: their channels interleaved as 16-bit pairs (r0 r1 g0 g1 ...)
      // and multiplied by the weight pair in one madd, giving four 32-bit channel sums.
      const __m128i zero = _mm_setzero_si128();
      for (int o = 0; o < dstW; o++) {
        const std::int16_t* w = &tx.weights[static_cast<size_t>(o) * tx.taps];
        const std::uint8_t* p = src + static_cast<size_t>(tx.first[o]) * 4;
        __m128i acc = _mm_set1_epi32(kHalf);
        for (int k = 0; k < tx.taps; k += 2) {
          __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * k));
          __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(two, _mm_srli_si128(two, 4)), zero);
          const std::int32_t wp = static_cast<std::uint16_t>(w[k]) | static_cast<std::int32_t>(w[k + 1]) << 16;
          acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(wp)));
        }
        acc = _mm_srai_epi32(acc, kFracBits);
        acc = _mm_packs_epi32(acc, acc);
        acc = _mm_packus_epi16(acc, acc);  // saturates to 0..255, as clampByte does
        std::uint32_t px = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
        std::memcpy(out + 4 * o, &px, 4);
        clampToAlpha(out + 4 * o);
      }
      return;
    }
  }
#endif
  for (int o = 0; o < dstW; o++) {
    const std::int16_t* w = &tx.weights[static_cast<size_t>(o) * tx.taps];
    const std::uint8_t* p = src + static_cast<size_t>(tx.first[o]) * C;
    int acc[C];
    for (int c = 0; c < C; c++) acc[c] = kHalf;
    for (int k = 0; k < tx.taps; k++) {
      for (int c = 0; c < C; c++) acc[c] += w[k] * p[k * C + c];
    }
    for (int c = 0; c < C; c++) out[o * C + c] = clampByte(acc[c]);
    if constexpr (C == 4) clampToAlpha(out + o * C);
  }
}

// Resamples srcW × srcH pixels of C channels, whose rows `row(y)` gives (already starting at the
// area's first column), to dst (dstW × dstH, tight rows).
template <int C, class RowFn>
void resampleChannels(int srcW, int srcH, RowFn row, std::uint8_t* dst, int dstW, int dstH) {
  Taps tx = makeTaps(srcW, dstW);
  Taps ty = makeTaps(srcH, dstH);
  const size_t rowBytes = static_cast<size_t>(dstW) * C;

  // Only the source rows some output row uses need the horizontal pass.
  std::vector<char> needed(srcH, 0);
  for (int o = 0; o < dstH; o++) {
    const std::int16_t* w = &ty.weights[static_cast<size_t>(o) * ty.taps];
    for (int k = 0; k < ty.taps; k++) {
      if (w[k] != 0) needed[ty.first[o] + k] = 1;
    }
  }

  // Every row the vertical pass reads is written first, so the buffer needs no clearing.
  auto mid = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes * srcH);
  for (int y = 0; y < srcH; y++) {
    if (needed[y]) horizontalPass<C>(row(y), mid.get() + rowBytes * y, tx, dstW);
  }

  std::vector<std::int32_t> acc(rowBytes);
  for (int o = 0; o < dstH; o++) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const std::int16_t* w = &ty.weights[static_cast<size_t>(o) * ty.taps];
    for (int k = 0; k < ty.taps; k++) {
      const std::int32_t wk = w[k];
      if (wk == 0) continue;
      const std::uint8_t* src = mid.get() + rowBytes * (ty.first[o] + k);
      for (size_t i = 0; i < rowBytes; i++) acc[i] += wk * src[i];
    }
    std::uint8_t* out = dst + rowBytes * o;
    for (size_t i = 0; i < rowBytes; i++) out[i] = clampByte(acc[i]);
    if constexpr (C == 4) {
      for (int x = 0; x < dstW; x++) clampToAlpha(out + 4 * x);
    }
  }
}

}  // namespace

int heightForWidth(int srcWidth, int srcHeight, int width) {
  if (srcWidth <= 0) return 1;
  double h = std::trunc(static_cast<double>(width) * srcHeight / srcWidth);
  return h < 1 ? 1 : static_cast<int>(h);
}

Gray resampleGray(const Gray& src, const Rect& area, int width, int height) {
  Gray out = NewGray(width, height);
  resampleChannels<1>(
      area.Width(), area.Height(), [&](int y) { return src.Row(area.y0 + y) + (area.x0 - src.rect.x0); },
      out.pix.data(), width, height);
  return out;
}

RGBA resample(const Image& src, const Rect& area, int width, int height) {
  if (auto* g = std::get_if<Gray>(&src)) {
    Gray grey = resampleGray(*g, area, width, height);
    RGBA out = NewRGBA(width, height);
    for (size_t i = 0; i < grey.pix.size(); i++) {
      std::uint8_t* p = &out.pix[4 * i];
      p[0] = p[1] = p[2] = grey.pix[i];
      p[3] = 255;
    }
    return out;
  }
  RGBA out = NewRGBA(width, height);
  if (auto* rgba = std::get_if<RGBA>(&src)) {
    resampleChannels<4>(
        area.Width(), area.Height(),
        [&](int y) { return rgba->Row(area.y0 + y) + 4 * (area.x0 - rgba->rect.x0); }, out.pix.data(), width,
        height);
    return out;
  }
  // YCbCr: convert one source row at a time, only the rows the narrowing needs.
  const Rect& r = Bounds(src);
  std::vector<std::uint8_t> line(4 * static_cast<size_t>(r.Width()));
  resampleChannels<4>(
      area.Width(), area.Height(),
      [&](int y) {
        RowToRGBA(src, area.y0 + y, line.data());
        return line.data() + 4 * (area.x0 - r.x0);
      },
      out.pix.data(), width, height);
  return out;
}

RGBA resizeWidth(const Image& img, int width) {
  const Rect& r = Bounds(img);
  width = std::max(width, 1);
  if (r.Empty()) return NewRGBA(width, 1);
  return resample(img, r, width, heightForWidth(r.Width(), r.Height(), width));
}

}  // namespace sablekit::pipeline
