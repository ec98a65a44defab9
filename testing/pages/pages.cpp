#include "testing/pages/pages.h"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace qp_testing::pages {

namespace {

// A small deterministic generator (the standard distributions differ between libraries).
struct Random {
  std::uint32_t state;
  explicit Random(std::uint32_t seed) : state(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  int Between(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint32_t>(hi - lo + 1)); }
};

std::uint8_t luminance(Color c) { return static_cast<std::uint8_t>((c.r * 299 + c.g * 587 + c.b * 114 + 500) / 1000); }

Rect clip(const Image& img, Rect r) {
  const Rect& b = sablekit::pipeline::Bounds(img);
  return {std::max(r.x0, b.x0), std::max(r.y0, b.y0), std::min(r.x1, b.x1), std::min(r.y1, b.y1)};
}

// One glyph: a few strokes inside its box, chosen by the generator.
void drawGlyph(Image& img, int x, int base, int w, int xh, int stroke, Random& rnd, Color ink) {
  int kind = rnd.Between(0, 5);
  int top = base - xh;
  switch (kind) {
    case 0:  // a letter with an ascender
      FillRect(img, {x, top - xh / 2, x + stroke, base}, ink);
      FillRect(img, {x, base - stroke, x + w, base}, ink);
      break;
    case 1:  // a round-ish letter
      FillRect(img, {x, top, x + stroke, base}, ink);
      FillRect(img, {x + w - stroke, top, x + w, base}, ink);
      FillRect(img, {x, top, x + w, top + stroke}, ink);
      FillRect(img, {x, base - stroke, x + w, base}, ink);
      break;
    case 2:  // a letter with a descender
      FillRect(img, {x + w - stroke, top, x + w, base + xh / 2}, ink);
      FillRect(img, {x, top, x + w, top + stroke}, ink);
      break;
    case 3:  // an arch
      FillRect(img, {x, top, x + stroke, base}, ink);
      FillRect(img, {x, top, x + w, top + stroke}, ink);
      FillRect(img, {x + w - stroke, top, x + w, base}, ink);
      break;
    case 4:  // a crossed stem
      FillRect(img, {x + w / 2 - stroke / 2, top - xh / 3, x + w / 2 + (stroke + 1) / 2, base}, ink);
      FillRect(img, {x, top + stroke, x + w, top + 2 * stroke}, ink);
      break;
    default:  // a diagonal made of steps
      for (int i = 0; i < w; i += stroke)
        FillRect(img, {x + i, top + i * xh / w, x + i + stroke, top + i * xh / w + stroke * 2}, ink);
      break;
  }
}

template <class T>
T turnedCopy(const T& src, int degrees, int channels) {
  const int w = src.rect.Width(), h = src.rect.Height();
  const bool quarter = degrees == 90 || degrees == 270;
  T out;
  out.rect = {0, 0, quarter ? h : w, quarter ? w : h};
  out.stride = out.rect.Width() * channels;
  out.pix.assign(static_cast<size_t>(w) * h * channels, 0);
  for (int y = 0; y < h; y++) {
    const std::uint8_t* row = src.pix.data() + static_cast<size_t>(y) * src.stride;
    for (int x = 0; x < w; x++) {
      int tx = x, ty = y;
      if (degrees == 90) tx = h - 1 - y, ty = x;
      if (degrees == 180) tx = w - 1 - x, ty = h - 1 - y;
      if (degrees == 270) tx = y, ty = w - 1 - x;
      std::copy_n(row + x * channels, channels, out.pix.data() + static_cast<size_t>(ty) * out.stride + tx * channels);
    }
  }
  return out;
}

}  // namespace

Size A4(int dpi) {
  // 210 × 297 mm, rounded to whole pixels.
  return {static_cast<int>(210 * dpi / 25.4 + 0.5), static_cast<int>(297 * dpi / 25.4 + 0.5)};
}

Image GrayCanvas(int width, int height, std::uint8_t value) { return BlankGray(width, height, value); }

Gray BlankGray(int width, int height, std::uint8_t value) {
  Gray g = sablekit::pipeline::NewGray(width, height);
  std::fill(g.pix.begin(), g.pix.end(), value);
  return g;
}

Image ColorCanvas(int width, int height, Color fill) {
  RGBA m = sablekit::pipeline::NewRGBA(width, height);
  for (size_t i = 0; i < m.pix.size(); i += 4) {
    m.pix[i] = fill.r;
    m.pix[i + 1] = fill.g;
    m.pix[i + 2] = fill.b;
    m.pix[i + 3] = 255;
  }
  return m;
}

void FillRect(Image& img, Rect r, Color c) {
  r = clip(img, r);
  if (r.Empty()) return;
  if (auto* g = std::get_if<Gray>(&img)) {
    for (int y = r.y0; y < r.y1; y++) std::fill_n(g->Row(y) + (r.x0 - g->rect.x0), r.Width(), luminance(c));
  } else if (auto* m = std::get_if<RGBA>(&img)) {
    for (int y = r.y0; y < r.y1; y++) {
      std::uint8_t* p = m->Row(y) + 4 * (r.x0 - m->rect.x0);
      for (int x = r.x0; x < r.x1; x++, p += 4) {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
    }
  }
}

void DrawText(Image& img, Rect area, int lineHeight, std::uint32_t seed, Color ink) {
  Random rnd(seed);
  const int xh = std::max(3, lineHeight * 2 / 7);  // x-height
  const int stroke = std::max(1, xh / 8);
  const int glyphW = std::max(2, xh * 3 / 5);
  for (int base = area.y0 + lineHeight * 2 / 3; base + xh / 2 <= area.y1; base += lineHeight) {
    // A ragged right edge, and now and then a short last line of a paragraph.
    int end = area.x1 - rnd.Between(0, 6) * glyphW;
    if (rnd.Between(0, 7) == 0) end = area.x0 + (area.x1 - area.x0) * rnd.Between(2, 6) / 10;
    int x = area.x0;
    while (true) {
      int letters = rnd.Between(1, 9);
      if (x + letters * (glyphW + stroke) > end) break;
      for (int i = 0; i < letters; i++) {
        drawGlyph(img, x, base, glyphW, xh, stroke, rnd, ink);
        x += glyphW + stroke * 2;
      }
      x += glyphW;  // a word space
    }
  }
}

void DrawTable(Image& img, Rect area, int rows, int cols, int rule, std::uint32_t seed, Color ink) {
  const int cw = area.Width() / cols, rh = area.Height() / rows;
  for (int r = 0; r <= rows; r++)
    FillRect(img, {area.x0, area.y0 + r * rh, area.x0 + cols * cw + rule, area.y0 + r * rh + rule}, ink);
  for (int c = 0; c <= cols; c++)
    FillRect(img, {area.x0 + c * cw, area.y0, area.x0 + c * cw + rule, area.y0 + rows * rh + rule}, ink);
  const int pad = std::max(2, rh / 5);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      Rect cell{area.x0 + c * cw + rule + pad, area.y0 + r * rh + rule + pad / 2, area.x0 + (c + 1) * cw - pad,
                area.y0 + (r + 1) * rh - pad / 2};
      DrawText(img, cell, cell.Height(), seed * 31 + r * cols + c, ink);
    }
  }
}

void DrawBorder(Image& img, int thickness, Color c) {
  const Rect b = sablekit::pipeline::Bounds(img);
  FillRect(img, {b.x0, b.y0, b.x1, b.y0 + thickness}, c);
  FillRect(img, {b.x0, b.y1 - thickness, b.x1, b.y1}, c);
  FillRect(img, {b.x0, b.y0, b.x0 + thickness, b.y1}, c);
  FillRect(img, {b.x1 - thickness, b.y0, b.x1, b.y1}, c);
}

void Paste(Image& img, const Gray& bitmap, int x, int y, int scale) {
  if (auto* g = std::get_if<Gray>(&img)) return Paste(*g, bitmap, x, y, scale);
  for (int sy = bitmap.rect.y0; sy < bitmap.rect.y1; sy++) {
    for (int sx = bitmap.rect.x0; sx < bitmap.rect.x1; sx++) {
      std::uint8_t v = bitmap.At(sx, sy);
      int tx = x + (sx - bitmap.rect.x0) * scale, ty = y + (sy - bitmap.rect.y0) * scale;
      FillRect(img, {tx, ty, tx + scale, ty + scale}, {v, v, v});
    }
  }
}

void Paste(Gray& img, const Gray& bitmap, int x, int y, int scale) {
  // Grey on grey: rows of bytes, clipped to the image.
  for (int sy = bitmap.rect.y0; sy < bitmap.rect.y1; sy++) {
    const std::uint8_t* src = bitmap.Row(sy);
    for (int ty = y + (sy - bitmap.rect.y0) * scale, end = ty + scale; ty < end; ty++) {
      if (ty < img.rect.y0 || ty >= img.rect.y1) continue;
      std::uint8_t* dst = img.Row(ty);
      for (int sx = 0; sx < bitmap.rect.Width(); sx++) {
        const int tx0 = std::max(x + sx * scale, img.rect.x0), tx1 = std::min(x + (sx + 1) * scale, img.rect.x1);
        if (tx0 < tx1) std::fill(dst + (tx0 - img.rect.x0), dst + (tx1 - img.rect.x0), src[sx]);
      }
    }
  }
}

Image TextPage(const PageOptions& o) {
  const Size s = A4(o.dpi);
  Image page = o.color ? ColorCanvas(s.width, s.height) : GrayCanvas(s.width, s.height);
  const int margin = o.dpi * 2 * 100 / 254;  // 2 cm
  const int line = o.dpi * 16 / 72;          // 11 pt type on 16 pt lines
  const Color accent = o.color ? Color{20, 60, 150} : kBlack;
  int y = margin;
  if (o.color) FillRect(page, {margin, y, s.width - margin, y + 2 * line}, {222, 232, 250});
  DrawText(page, {margin + line / 2, y, s.width / 2, y + 2 * line}, 2 * line, o.seed, accent);
  y += 3 * line;
  for (int p = 0; p < 3; p++) {
    DrawText(page, {margin, y, s.width - margin, y + 7 * line}, line, o.seed + 100 + p);
    y += 8 * line;
  }
  DrawTable(page, {margin, y, s.width - margin, y + 10 * line}, 6, 4, std::max(2, o.dpi / 100), o.seed + 7);
  y += 11 * line;
  DrawText(page, {margin, y, s.width - margin, std::min(y + 6 * line, s.height - margin)}, line, o.seed + 200);
  return page;
}

Image ScannedPage(const PageOptions& o, int border) {
  Image page = TextPage(o);
  DrawBorder(page, border);
  return page;
}

Image BlankPage(const PageOptions& o) {
  const Size s = A4(o.dpi);
  return o.color ? ColorCanvas(s.width, s.height) : GrayCanvas(s.width, s.height);
}

Image NearBlankPage(const PageOptions& o) {
  Image page = BlankPage(o);
  const Size s = A4(o.dpi);
  Random rnd(o.seed);
  for (int i = 0; i < 12; i++) {
    int x = rnd.Between(0, s.width - 4), y = rnd.Between(0, s.height - 4);
    FillRect(page, {x, y, x + rnd.Between(1, 3), y + rnd.Between(1, 3)}, {90, 90, 90});
  }
  const int x = s.width / 3, y = s.height / 2;
  FillRect(page, {x, y, x + o.dpi / 2, y + std::max(1, o.dpi / 150)}, {200, 200, 200});
  return page;
}

Image Turned(const Image& img, int degrees) {
  if (degrees != 90 && degrees != 180 && degrees != 270) return img;
  if (auto* g = std::get_if<Gray>(&img)) return turnedCopy(*g, degrees, 1);
  return turnedCopy(sablekit::pipeline::toRGBA(img), degrees, 4);
}

}  // namespace qp_testing::pages
