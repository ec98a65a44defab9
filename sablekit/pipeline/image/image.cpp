#include "sablekit/pipeline/image/image.h"

#include <cstring>

namespace sablekit::pipeline {

Gray NewGray(int width, int height) {
  Gray g;
  g.rect = {0, 0, width, height};
  g.stride = width;
  g.pix.assign(static_cast<size_t>(width) * height, 0);
  return g;
}

RGBA NewRGBA(int width, int height) {
  RGBA m;
  m.rect = {0, 0, width, height};
  m.stride = 4 * width;
  m.pix.assign(static_cast<size_t>(width) * height * 4, 0);
  return m;
}

Gray AllocGray(int width, int height) {
  Gray g;
  g.rect = {0, 0, width, height};
  g.stride = width;
  g.pix.resize(static_cast<size_t>(width) * height);
  return g;
}

RGBA AllocRGBA(int width, int height) {
  RGBA m;
  m.rect = {0, 0, width, height};
  m.stride = 4 * width;
  m.pix.resize(static_cast<size_t>(width) * height * 4);
  return m;
}

void premultiplyAlpha(RGBA& img) {
  for (int y = img.rect.y0; y < img.rect.y1; y++) {
    std::uint8_t* p = img.Row(y);
    for (int x = 0, w = img.rect.Width(); x < w; x++, p += 4) {
      unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; c++) p[c] = static_cast<std::uint8_t>((p[c] * 257u * a / 255u) >> 8);
    }
  }
}

void RowToRGBA(const Image& img, int y, std::uint8_t* out) {
  if (auto* g = std::get_if<Gray>(&img)) {
    const std::uint8_t* src = g->Row(y);
    for (int x = 0, w = g->rect.Width(); x < w; x++) {
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = src[x];
      out[4 * x + 3] = 255;
    }
  } else if (auto* c = std::get_if<YCbCr>(&img)) {
    const std::uint8_t* luma = c->y.data() + static_cast<size_t>(y - c->rect.y0) * c->y_stride;
    const int first = c->COffset(c->rect.x0, y);
    const std::uint8_t* cb = c->cb.data() + first;
    const std::uint8_t* cr = c->cr.data() + first;
    const int w = c->rect.Width();
    if (c->rect.x0 >= 0) {
      // Chroma columns by shifting (1, 2 or 4 luma columns per sample): no division per pixel.
      const int shift = ChromaDivX(c->ratio) == 4 ? 2 : ChromaDivX(c->ratio) == 2 ? 1 : 0;
      const int base = c->rect.x0 >> shift;
      for (int i = 0; i < w; i++) {
        const int ci = ((c->rect.x0 + i) >> shift) - base;
        YCbCrToRGB(luma[i], cb[ci], cr[ci], out + 4 * i);
        out[4 * i + 3] = 255;
      }
    } else {
      const int dx = ChromaDivX(c->ratio);
      for (int i = 0; i < w; i++) {
        const int ci = (c->rect.x0 + i) / dx - c->rect.x0 / dx;
        YCbCrToRGB(luma[i], cb[ci], cr[ci], out + 4 * i);
        out[4 * i + 3] = 255;
      }
    }
  } else {
    const RGBA& m = std::get<RGBA>(img);
    std::memcpy(out, m.Row(y), 4 * static_cast<size_t>(m.rect.Width()));
  }
}

namespace {

bool isPlainRGBA(const Image& img) {
  auto* m = std::get_if<RGBA>(&img);
  return m != nullptr && m->rect.x0 == 0 && m->rect.y0 == 0;
}

}  // namespace

RGBA toRGBA(const Image& img) {
  const Rect& r = Bounds(img);
  RGBA out = AllocRGBA(r.Width(), r.Height());
  for (int y = r.y0; y < r.y1; y++) RowToRGBA(img, y, out.Row(y - r.y0));
  return out;
}

RGBA toRGBA(Image&& img) {
  if (isPlainRGBA(img)) return std::get<RGBA>(std::move(img));
  return toRGBA(static_cast<const Image&>(img));
}

const RGBA& rgbaOf(const Image& img, RGBA& scratch) {
  if (isPlainRGBA(img)) return std::get<RGBA>(img);
  scratch = toRGBA(img);
  return scratch;
}

}  // namespace sablekit::pipeline
