#include "sablekit/pipeline/image/gray.h"

#include <algorithm>
#include <cstddef>

namespace sablekit::pipeline {

namespace {

Gray blankGray(int w, int h) {
  Gray g;
  g.rect = Rect{0, 0, w, h};
  g.stride = w;
  g.pix.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  return g;
}

}  // namespace

Gray grayOf(const Image& image) {
  const Rect& r = Bounds(image);
  const int w = std::max(r.Width(), 0), h = std::max(r.Height(), 0);
  Gray out = blankGray(w, h);
  auto copyRows = [&](const std::uint8_t* src, int stride) {
    for (int y = 0; y < h; ++y) std::copy_n(src + static_cast<std::size_t>(y) * stride, w, out.Row(y));
  };
  if (const auto* g = std::get_if<Gray>(&image)) {
    copyRows(g->pix.data(), g->stride);
  } else if (const auto* ycc = std::get_if<YCbCr>(&image)) {
    copyRows(ycc->y.data(), ycc->y_stride);
  } else {
    const auto& rgba = std::get<RGBA>(image);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* p = rgba.Row(y + r.y0);
      std::uint8_t* q = out.Row(y);
      for (int x = 0; x < w; ++x, p += 4) {
        // Luminance in 16-bit fixed point on 16-bit channels (an 8-bit value v is v × 257).
        std::uint32_t r16 = p[0] * 257u, g16 = p[1] * 257u, b16 = p[2] * 257u;
        q[x] = static_cast<std::uint8_t>((19595u * r16 + 38470u * g16 + 7471u * b16 + (1u << 15)) >> 24);
      }
    }
  }
  return out;
}

Gray doubleSize(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  Gray out = blankGray(2 * w, 2 * h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = g.Row(g.rect.y0 + y);
    const std::uint8_t* below = g.Row(g.rect.y0 + std::min(y + 1, h - 1));
    std::uint8_t* top = out.Row(2 * y);
    std::uint8_t* bottom = out.Row(2 * y + 1);
    for (int x = 0; x < w; ++x) {
      const int x1 = std::min(x + 1, w - 1);
      const unsigned a = row[x], b = row[x1], c = below[x], d = below[x1];
      top[2 * x] = static_cast<std::uint8_t>(a);
      top[2 * x + 1] = static_cast<std::uint8_t>((a + b) / 2);
      bottom[2 * x] = static_cast<std::uint8_t>((a + c) / 2);
      bottom[2 * x + 1] = static_cast<std::uint8_t>((a + b + c + d) / 4);
    }
  }
  return out;
}

void thresholdInto(const Gray& g, std::uint8_t threshold, Gray& out) {
  const int w = g.rect.Width(), h = g.rect.Height();
  if (out.rect != Rect{0, 0, w, h}) out = blankGray(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = g.Row(g.rect.y0 + y);
    std::uint8_t* dst = out.Row(y);
    for (int x = 0; x < w; ++x) dst[x] = src[x] < threshold ? 0 : 255;
  }
}

}  // namespace sablekit::pipeline
