#include "sablekit/pipeline/image/rotate.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sablekit::pipeline {

namespace {

// Copies w × h pixels of type P from src into dst turned clockwise by `degrees` (90, 180, 270).
// Quarter turns walk the image in square tiles so that reads and writes both stay in cache.
template <class P>
void turn(const std::uint8_t* src, int srcStride, int w, int h, std::uint8_t* dst, int dstStride, int degrees) {
  auto at = [](const std::uint8_t* base, int stride, int x, int y) {
    return reinterpret_cast<const P*>(base + static_cast<size_t>(y) * stride) + x;
  };
  auto put = [](std::uint8_t* base, int stride, int x, int y, P v) {
    std::memcpy(base + static_cast<size_t>(y) * stride + x * sizeof(P), &v, sizeof(P));
  };
  if (degrees == 180) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        P v;
        std::memcpy(&v, at(src, srcStride, x, y), sizeof(P));
        put(dst, dstStride, w - 1 - x, h - 1 - y, v);
      }
    }
    return;
  }
  constexpr int kTile = 64;
  for (int ty = 0; ty < h; ty += kTile) {
    for (int tx = 0; tx < w; tx += kTile) {
      for (int y = ty; y < std::min(h, ty + kTile); y++) {
        for (int x = tx; x < std::min(w, tx + kTile); x++) {
          P v;
          std::memcpy(&v, at(src, srcStride, x, y), sizeof(P));
          if (degrees == 90) {
            put(dst, dstStride, h - 1 - y, x, v);
          } else {
            put(dst, dstStride, y, w - 1 - x, v);
          }
        }
      }
    }
  }
}

}  // namespace

int normaliseDegrees(int degrees) {
  int d = degrees % 360;
  return d < 0 ? d + 360 : d;
}

base::Result<Image> Rotate(Image img, int degrees) {
  const int d = normaliseDegrees(degrees);
  if (d % 90 != 0) return base::Fail("rotate: " + std::to_string(degrees) + " degrees is not a multiple of 90");
  if (d == 0) return img;
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  const bool quarter = d != 180;
  if (auto* g = std::get_if<Gray>(&img)) {
    Gray out = quarter ? AllocGray(h, w) : AllocGray(w, h);
    turn<std::uint8_t>(g->pix.data(), g->stride, w, h, out.pix.data(), out.stride, d);
    return out;
  }
  RGBA src = toRGBA(std::move(img));
  RGBA out = quarter ? AllocRGBA(h, w) : AllocRGBA(w, h);
  turn<std::uint32_t>(src.pix.data(), src.stride, w, h, out.pix.data(), out.stride, d);
  return out;
}

int RotationFor(double angle) {
  if (angle >= 350 || angle < 50) return 0;
  if (angle >= 250) return 270;
  if (angle >= 150) return 180;
  return 90;
}

}  // namespace sablekit::pipeline
