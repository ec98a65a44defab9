#include "sablekit/pipeline/image/crop.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sablekit/pipeline/image/resample.h"

namespace sablekit::pipeline {

namespace {

// Bounds of the pixels for which white(x, y) is false, x and y counted from 0. The scan starts at
// the edges and stops at the first content in each direction, so a page costs about as much as
// its white margins, not its whole area.
template <class White>
Rect scan(int w, int h, White white) {
  auto rowHasContent = [&](int y) {
    for (int x = 0; x < w; x++) {
      if (!white(x, y)) return true;
    }
    return false;
  };
  int top = 0;
  while (top < h && !rowHasContent(top)) top++;
  if (top == h) return {};
  int bottom = h - 1;
  while (!rowHasContent(bottom)) bottom--;
  int left = w, right = -1;
  for (int y = top; y <= bottom; y++) {
    for (int x = 0; x < left; x++) {
      if (!white(x, y)) {
        left = x;
        break;
      }
    }
    for (int x = w - 1; x > right; x--) {
      if (!white(x, y)) {
        right = x;
        break;
      }
    }
  }
  return {left, top, right + 1, bottom + 1};
}

// Whether planes whose area starts at `area` can be cut out as planes with origin (0,0): the
// area must start on a chroma sample's first pixel, or the new image's pixels would pair with
// other chroma samples than before.
bool planesCut(const YCbCr& c, const Rect& area) {
  const int dx = ChromaDivX(c.ratio), dy = ChromaDivY(c.ratio);
  return c.rect.x0 >= 0 && c.rect.y0 >= 0 && area.x0 % dx == 0 && area.y0 % dy == 0;
}

// The planes of `area` (planesCut holds) with origin (0,0), padded to whole chroma samples.
YCbCr copyPlanes(const YCbCr& c, const Rect& area) {
  const int dx = ChromaDivX(c.ratio), dy = ChromaDivY(c.ratio);
  const int w = area.Width(), h = area.Height();
  const int cw = (w + dx - 1) / dx, ch = (h + dy - 1) / dy;
  YCbCr out;
  out.rect = {0, 0, w, h};
  out.ratio = c.ratio;
  out.y_stride = cw * dx;
  out.c_stride = cw;
  // Every byte is written below: no clearing.
  out.y.resize(static_cast<size_t>(out.y_stride) * ch * dy);
  out.cb.resize(static_cast<size_t>(cw) * ch);
  out.cr.resize(out.cb.size());
  // Luma rows past the area (padding) repeat its last row; columns past it repeat its last column.
  for (int y = 0; y < ch * dy; y++) {
    const int from = area.y0 + std::min(y, h - 1);
    const std::uint8_t* src = c.y.data() + static_cast<size_t>(from - c.rect.y0) * c.y_stride + (area.x0 - c.rect.x0);
    std::uint8_t* dst = out.y.data() + static_cast<size_t>(y) * out.y_stride;
    std::memcpy(dst, src, static_cast<size_t>(w));
    std::fill(dst + w, dst + out.y_stride, src[w - 1]);
  }
  // The area's chroma samples: the last ones may also cover pixels outside it, as any edge sample does.
  const int first = c.COffset(area.x0, area.y0);
  for (int y = 0; y < ch; y++) {
    const size_t at = static_cast<size_t>(first) + static_cast<size_t>(y) * c.c_stride;
    std::memcpy(out.cb.data() + static_cast<size_t>(y) * cw, c.cb.data() + at, static_cast<size_t>(cw));
    std::memcpy(out.cr.data() + static_cast<size_t>(y) * cw, c.cr.data() + at, static_cast<size_t>(cw));
  }
  return out;
}

// A copy of `area` with origin (0,0): grey stays grey, YCbCr planes stay planes where planesCut
// allows, everything else becomes RGBA.
Image copyArea(const Image& img, const Rect& area) {
  const Rect& r = Bounds(img);
  if (auto* g = std::get_if<Gray>(&img)) {
    Gray out = AllocGray(area.Width(), area.Height());
    for (int y = area.y0; y < area.y1; y++) {
      std::memcpy(out.Row(y - area.y0), g->Row(y) + (area.x0 - r.x0), area.Width());
    }
    return out;
  }
  if (auto* c = std::get_if<YCbCr>(&img); c != nullptr && planesCut(*c, area)) return copyPlanes(*c, area);
  RGBA out = AllocRGBA(area.Width(), area.Height());
  std::vector<std::uint8_t> line(4 * static_cast<size_t>(r.Width()));
  for (int y = area.y0; y < area.y1; y++) {
    RowToRGBA(img, y, line.data());
    std::memcpy(out.Row(y - area.y0), line.data() + 4 * (area.x0 - r.x0), 4 * static_cast<size_t>(area.Width()));
  }
  return out;
}

}  // namespace

Rect contentBounds(const Image& img) {
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  Rect found;
  if (auto* g = std::get_if<Gray>(&img)) {
    found = scan(w, h, [&](int x, int y) { return g->pix[static_cast<size_t>(y) * g->stride + x] == 255; });
  } else if (auto* m = std::get_if<RGBA>(&img)) {
    found = scan(w, h, [&](int x, int y) {
      std::uint32_t v;
      std::memcpy(&v, m->pix.data() + static_cast<size_t>(y) * m->stride + 4 * x, 4);
      return v == 0xFFFFFFFFu;
    });
  } else {
    const YCbCr& c = std::get<YCbCr>(img);
    found = scan(w, h, [&](int x, int y) {
      // Only a bright luma can give white; skip the conversion for everything else.
      if (c.y[static_cast<size_t>(y) * c.y_stride + x] < 250) return false;
      int ci = c.COffset(r.x0 + x, r.y0 + y);
      std::uint8_t rgb[3];
      YCbCrToRGB(c.y[static_cast<size_t>(y) * c.y_stride + x], c.cb[ci], c.cr[ci], rgb);
      return rgb[0] == 255 && rgb[1] == 255 && rgb[2] == 255;
    });
  }
  if (found.Empty()) return {};
  return {found.x0 + r.x0, found.y0 + r.y0, found.x1 + r.x0, found.y1 + r.y0};
}

std::optional<Image> AutoCrop(const Image& img) {
  const Rect area = contentBounds(img);
  if (area.Empty()) return std::nullopt;
  if (area.Width() <= kCropWidth) return copyArea(img, area);
  // Narrow straight from the page: the same pixels as narrowing a copy of the area.
  const int height = heightForWidth(area.Width(), area.Height(), kCropWidth);
  if (auto* g = std::get_if<Gray>(&img)) return resampleGray(*g, area, kCropWidth, height);
  // Planes are narrowed as planes: no pixel is converted to colour.
  if (auto* c = std::get_if<YCbCr>(&img); c != nullptr && c->rect.x0 >= 0 && c->rect.y0 >= 0) {
    return resamplePlanes(*c, area, kCropWidth, height);
  }
  return resample(img, area, kCropWidth, height);
}

}  // namespace sablekit::pipeline
