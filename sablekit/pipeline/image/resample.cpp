#include "sablekit/pipeline/image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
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

// `taps` is rounded up to a multiple of `group` where the source is long enough, so that the
// vector code can take the samples in pairs (colour) or fours (one channel). The extra taps have
// weight zero: the weights are the same whatever the rounding.
Taps makeTaps(int srcLen, int dstLen, int group = 2) {
  double ratio = static_cast<double>(srcLen) / dstLen;
  double scale = std::max(ratio, 1.0);
  double support = 2 * scale;
  Taps t;
  t.taps = static_cast<int>(std::ceil(2 * support)) + 1;
  t.taps = std::min(srcLen, (t.taps + group - 1) / group * group);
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
  if constexpr (C == 1) {
    if (tx.taps % 4 == 0) {
      // Eight source samples per step (four in the last when taps is not a multiple of eight),
      // widened to 16 bits and multiplied by their weights in one madd; the four 32-bit partial
      // sums are added at the end.
      const __m128i zero = _mm_setzero_si128();
      const int whole = tx.taps / 8 * 8;
      for (int o = 0; o < dstW; o++) {
        const std::int16_t* w = &tx.weights[static_cast<size_t>(o) * tx.taps];
        const std::uint8_t* p = src + tx.first[o];
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < whole; k += 8) {
          __m128i eight = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)), zero);
          acc = _mm_add_epi32(acc, _mm_madd_epi16(eight, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
        }
        if (whole < tx.taps) {
          std::int32_t four;
          std::memcpy(&four, p + whole, 4);
          __m128i samples = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
          acc =
              _mm_add_epi32(acc, _mm_madd_epi16(samples, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + whole))));
        }
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
        out[o] = clampByte(kHalf + _mm_cvtsi128_si32(acc));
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
// area's first column), to dst (dstW × dstH, rows dstStride bytes apart; 0: tight rows).
template <int C, class RowFn>
void resampleChannels(int srcW, int srcH, RowFn row, std::uint8_t* dst, int dstW, int dstH, size_t dstStride = 0) {
  Taps tx = makeTaps(srcW, dstW, C == 1 ? 4 : 2);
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
    std::uint8_t* out = dst + (dstStride == 0 ? rowBytes : dstStride) * o;
    for (size_t i = 0; i < rowBytes; i++) out[i] = clampByte(acc[i]);
    if constexpr (C == 4) {
      for (int x = 0; x < dstW; x++) clampToAlpha(out + 4 * x);
    }
  }
}

// Resamples one plane of srcW × srcH samples, whose rows `row(y)` gives (already starting at
// the area's first column), to dst (dstW × dstH, rows dstStride bytes apart). Unlike
// resampleChannels it runs the columns first: the vertical pass vectorises over whole rows, and
// the horizontal pass, which cannot as well, then runs on the output rows only.
template <class RowFn>
void resamplePlane(int srcW, int srcH, RowFn row, std::uint8_t* dst, int dstW, int dstH, size_t dstStride) {
  Taps tx = makeTaps(srcW, dstW, 4);
  Taps ty = makeTaps(srcH, dstH);
  std::vector<std::int32_t> acc(srcW);
  auto line = std::make_unique_for_overwrite<std::uint8_t[]>(srcW);
  for (int o = 0; o < dstH; o++) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const std::int16_t* w = &ty.weights[static_cast<size_t>(o) * ty.taps];
    int k = 0;
#if defined(__SSE2__)
    // Two source rows per step: their samples interleaved as 16-bit pairs and multiplied by the
    // weight pair in one madd, giving four 32-bit sums of both rows.
    const __m128i zero = _mm_setzero_si128();
    for (; k + 1 < ty.taps; k += 2) {
      if (w[k] == 0 && w[k + 1] == 0) continue;
      const std::uint8_t* a = row(ty.first[o] + k);
      const std::uint8_t* b = row(ty.first[o] + k + 1);
      const __m128i wp = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]) | static_cast<std::int32_t>(w[k + 1]) << 16);
      int i = 0;
      for (; i + 8 <= srcW; i += 8) {
        const __m128i pa = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)), zero);
        const __m128i pb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)), zero);
        __m128i* out = reinterpret_cast<__m128i*>(acc.data() + i);
        _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_madd_epi16(_mm_unpacklo_epi16(pa, pb), wp)));
        _mm_storeu_si128(out + 1,
                         _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_madd_epi16(_mm_unpackhi_epi16(pa, pb), wp)));
      }
      for (; i < srcW; i++) acc[i] += w[k] * a[i] + w[k + 1] * b[i];
    }
#endif
    for (; k < ty.taps; k++) {
      const std::int32_t wk = w[k];
      if (wk == 0) continue;
      const std::uint8_t* src = row(ty.first[o] + k);
      for (int i = 0; i < srcW; i++) acc[i] += wk * src[i];
    }
    for (int i = 0; i < srcW; i++) line[i] = clampByte(acc[i]);
    horizontalPass<1>(line.get(), dst + dstStride * o, tx, dstW);
  }
}

// Fills the padding of a plane of width × height samples held in paddedWidth × paddedHeight
// (rows `stride` apart) by repeating the last column and the last row, as an encoder pads.
void padPlane(std::uint8_t* plane, int stride, int width, int height, int paddedWidth, int paddedHeight) {
  for (int y = 0; y < height && paddedWidth > width; y++) {
    std::uint8_t* row = plane + static_cast<size_t>(stride) * y;
    std::fill(row + width, row + paddedWidth, row[width - 1]);
  }
  for (int y = height; y < paddedHeight; y++) {
    std::memcpy(plane + static_cast<size_t>(stride) * y, plane + static_cast<size_t>(stride) * (height - 1),
                static_cast<size_t>(paddedWidth));
  }
}

// Ceiling of a / b for a >= 0, b > 0.
int divUp(int a, int b) { return (a + b - 1) / b; }

}  // namespace

int heightForWidth(int srcWidth, int srcHeight, int width) {
  if (srcWidth <= 0) return 1;
  double h = std::trunc(static_cast<double>(width) * srcHeight / srcWidth);
  return h < 1 ? 1 : static_cast<int>(h);
}

Gray resampleGray(const Gray& src, const Rect& area, int width, int height) {
  Gray out = AllocGray(width, height);
  resampleChannels<1>(
      area.Width(), area.Height(), [&](int y) { return src.Row(area.y0 + y) + (area.x0 - src.rect.x0); },
      out.pix.data(), width, height);
  return out;
}

RGBA resample(const Image& src, const Rect& area, int width, int height) {
  if (auto* g = std::get_if<Gray>(&src)) {
    Gray grey = resampleGray(*g, area, width, height);
    RGBA out = AllocRGBA(width, height);
    for (size_t i = 0; i < grey.pix.size(); i++) {
      std::uint8_t* p = &out.pix[4 * i];
      p[0] = p[1] = p[2] = grey.pix[i];
      p[3] = 255;
    }
    return out;
  }
  RGBA out = AllocRGBA(width, height);
  if (auto* rgba = std::get_if<RGBA>(&src)) {
    resampleChannels<4>(
        area.Width(), area.Height(), [&](int y) { return rgba->Row(area.y0 + y) + 4 * (area.x0 - rgba->rect.x0); },
        out.pix.data(), width, height);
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

YCbCr resamplePlanes(const YCbCr& src, const Rect& area, int width, int height) {
  const int dx = ChromaDivX(src.ratio), dy = ChromaDivY(src.ratio);
  YCbCr out;
  out.rect = {0, 0, width, height};
  out.ratio = src.ratio;
  // Whole chroma samples on every side, so an encoder can read the planes as they are.
  const int cw = divUp(width, dx), ch = divUp(height, dy);
  out.y_stride = cw * dx;
  out.c_stride = cw;
  // Every byte is written below (samples, then padding): no clearing.
  out.y.resize(static_cast<size_t>(out.y_stride) * ch * dy);
  out.cb.resize(static_cast<size_t>(cw) * ch);
  out.cr.resize(out.cb.size());

  resamplePlane(
      area.Width(), area.Height(),
      [&](int y) {
        return src.y.data() + static_cast<size_t>(area.y0 + y - src.rect.y0) * src.y_stride + (area.x0 - src.rect.x0);
      },
      out.y.data(), width, height, out.y_stride);
  padPlane(out.y.data(), out.y_stride, width, height, out.y_stride, ch * dy);

  // The chroma samples that cover the area, resampled on their own to the new chroma size.
  const int cx0 = src.COffset(area.x0, src.rect.y0), cy0 = src.COffset(src.rect.x0, area.y0) / src.c_stride;
  const int cx1 = src.COffset(area.x1 - 1, src.rect.y0) + 1;
  const int cy1 = src.COffset(src.rect.x0, area.y1 - 1) / src.c_stride + 1;
  for (auto [from, to] : {std::pair{&src.cb, &out.cb}, std::pair{&src.cr, &out.cr}}) {
    const Bytes& plane = *from;
    resamplePlane(
        cx1 - cx0, cy1 - cy0, [&](int y) { return plane.data() + static_cast<size_t>(cy0 + y) * src.c_stride + cx0; },
        to->data(), cw, ch, static_cast<size_t>(cw));
  }
  return out;
}

RGBA resizeWidth(const Image& img, int width) {
  const Rect& r = Bounds(img);
  width = std::max(width, 1);
  if (r.Empty()) return NewRGBA(width, 1);
  return resample(img, r, width, heightForWidth(r.Width(), r.Height(), width));
}

}  // namespace sablekit::pipeline
