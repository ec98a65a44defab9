// BMP, written here because no packaged library reads every variant scanners and old programs
// produce: 1, 4 and 8-bit palettes (uncompressed, RLE4, RLE8), 16 and 32-bit with or without bit
// fields, 24-bit, bottom-up and top-down rows, and the core, info and V2 to V5 headers.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"

namespace sablekit::pipeline {

namespace {

constexpr std::uint32_t kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitFields = 3, kAlphaBitFields = 6;

std::uint32_t u16(std::string_view d, size_t at) {
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8;
}
std::uint32_t u32(std::string_view d, size_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

std::unexpected<base::Error> fail(const std::string& why) { return base::Fail("bmp: " + why); }

// One colour channel held in a bit field of a 16 or 32-bit pixel, scaled to 0..255.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t operator()(std::uint32_t px) const {
    if (max == 0) return 0;
    return static_cast<std::uint8_t>(((px & mask) >> shift) * 255u / max);
  }
};

struct Header {
  std::int64_t width = 0, height = 0;
  bool topDown = false;
  int bpp = 0;
  std::uint32_t compression = kRGB;
  std::uint32_t colours = 0;             // palette entries declared
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  size_t paletteAt = 0;
  int paletteEntry = 4;  // bytes per palette entry (3 in core headers)
};

base::Result<Header> readHeader(std::string_view d) {
  Header h;
  if (d.size() < 18) return fail("unexpected end of data");
  const std::uint32_t size = u32(d, 14);
  if (size < 12 || d.size() < 14 + static_cast<size_t>(size)) return fail("unexpected end of data");
  if (size == 12) {  // core header
    h.width = u16(d, 18);
    h.height = u16(d, 20);
    h.bpp = static_cast<int>(u16(d, 24));
    h.paletteEntry = 3;
    h.paletteAt = 14 + 12;
    return h;
  }
  if (size < 40) return fail("unsupported header size " + std::to_string(size));
  h.width = static_cast<std::int32_t>(u32(d, 18));
  std::int64_t height = static_cast<std::int32_t>(u32(d, 22));
  h.topDown = height < 0;
  h.height = height < 0 ? -height : height;
  h.bpp = static_cast<int>(u16(d, 28));
  h.compression = u32(d, 30);
  h.colours = u32(d, 46);
  h.paletteAt = 14 + size;
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    size_t n = h.compression == kAlphaBitFields ? 4 : 3;
    size_t at = 14 + 40;
    if (size == 40) {  // masks follow the header
      if (d.size() < at + 4 * n) return fail("unexpected end of data");
      h.paletteAt += 4 * n;
    } else if (size < 40 + 4 * n) {
      return fail("unsupported header size " + std::to_string(size));
    }
    for (size_t i = 0; i < n; i++) h.masks[i] = u32(d, at + 4 * i);
  }
  if (size >= 56 && h.compression == kBitFields) h.masks[3] = u32(d, 14 + 52);
  return h;
}

// Palette indices of an RLE4 or RLE8 image, bottom row first as stored; pixels the stream skips
// keep index 0. A run, a literal or a move that would pass the end of its row refuses the file:
// positions are counted in 64 bits and never leave the row, so no stream can write outside it.
base::Result<std::vector<std::uint8_t>> decodeRLE(std::string_view d, size_t at, int w, int h, bool rle4) {
  std::vector<std::uint8_t> idx(static_cast<size_t>(w) * h, 0);
  std::int64_t x = 0, y = 0;
  auto put = [&](std::uint8_t v) {
    if (y < h) idx[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = v;
    x++;
  };
  auto need = [&](size_t n) { return at + n <= d.size(); };
  auto pastRow = [&]() { return fail("RLE data past the end of row " + std::to_string(y)); };
  while (true) {
    if (!need(2)) return fail("unexpected end of data");
    auto count = static_cast<std::uint8_t>(d[at]), value = static_cast<std::uint8_t>(d[at + 1]);
    at += 2;
    if (count > 0) {  // a run
      if (x + count > w) return pastRow();
      for (int i = 0; i < count; i++) put(rle4 ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
    } else if (value == 0) {  // end of line
      x = 0;
      y++;
    } else if (value == 1) {  // end of bitmap
      return idx;
    } else if (value == 2) {  // move
      if (!need(2)) return fail("unexpected end of data");
      x += static_cast<std::uint8_t>(d[at]);
      y += static_cast<std::uint8_t>(d[at + 1]);
      at += 2;
      if (x > w) return pastRow();
    } else {  // literal pixels, padded to a 16-bit boundary
      size_t bytes = rle4 ? (value + 1) / 2 : value;
      if (!need(bytes)) return fail("unexpected end of data");
      if (x + value > w) return pastRow();
      for (int i = 0; i < value; i++) {
        auto b = static_cast<std::uint8_t>(d[at + (rle4 ? i / 2 : i)]);
        put(rle4 ? (i % 2 == 0 ? b >> 4 : b & 15) : b);
      }
      at += bytes + (bytes & 1);
    }
    if (y >= h) return idx;  // the rest of the stream could not land anywhere
  }
}

}  // namespace

base::Result<Image> decodeBMP(std::string_view d) {
  auto hdr = readHeader(d);
  if (!hdr) return base::Fail(hdr.error());
  const Header& h = *hdr;
  if (auto ok = checkImageSize("bmp", h.width, h.height); !ok) return base::Fail(ok.error());
  const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
  const size_t pixelsAt = u32(d, 10);
  if (pixelsAt > d.size()) return fail("unexpected end of data");

  const bool rle = h.compression == kRLE8 || h.compression == kRLE4;
  if (h.compression == kRLE8 && h.bpp != 8) return fail("RLE8 with " + std::to_string(h.bpp) + " bits per pixel");
  if (h.compression == kRLE4 && h.bpp != 4) return fail("RLE4 with " + std::to_string(h.bpp) + " bits per pixel");
  if (rle && h.topDown) return fail("top-down RLE image");
  if ((h.compression == kBitFields || h.compression == kAlphaBitFields) && h.bpp != 16 && h.bpp != 32) {
    return fail("bit fields with " + std::to_string(h.bpp) + " bits per pixel");
  }
  if (h.compression != kRGB && !rle && h.compression != kBitFields && h.compression != kAlphaBitFields) {
    return fail("unsupported compression " + std::to_string(h.compression));
  }
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
    return fail("unsupported bit depth " + std::to_string(h.bpp));
  }

  // Row r of the picture (0 = top) is stored row `storedRow(r)`.
  auto storedRow = [&](int r) { return h.topDown ? r : ht - 1 - r; };

  if (h.bpp <= 8) {
    // The palette: declared entries, at most 2^bpp, only those present before the pixels; an index
    // beyond it is black.
    std::array<std::array<std::uint8_t, 3>, 256> pal{};
    size_t entries = h.colours == 0 ? (1u << h.bpp) : std::min<size_t>(h.colours, 1u << h.bpp);
    if (h.paletteAt < pixelsAt) {
      entries = std::min(entries, (pixelsAt - h.paletteAt) / h.paletteEntry);
    } else {
      entries = 0;
    }
    bool grey = true;
    for (size_t i = 0; i < entries; i++) {
      size_t at = h.paletteAt + i * h.paletteEntry;
      pal[i] = {static_cast<std::uint8_t>(d[at + 2]), static_cast<std::uint8_t>(d[at + 1]),
                static_cast<std::uint8_t>(d[at])};
      grey = grey && pal[i][0] == pal[i][1] && pal[i][1] == pal[i][2];
    }

    std::vector<std::uint8_t> rleIndex;
    size_t rowBytes = (static_cast<size_t>(w) * h.bpp + 31) / 32 * 4;
    if (rle) {
      auto idx = decodeRLE(d, pixelsAt, w, ht, h.compression == kRLE4);
      if (!idx) return base::Fail(idx.error());
      rleIndex = std::move(*idx);
    } else if (d.size() - pixelsAt < rowBytes * ht) {
      return fail("unexpected end of data");
    }
    auto indexAt = [&](int x, int r) -> std::uint8_t {
      int sr = storedRow(r);
      if (rle) return rleIndex[static_cast<size_t>(sr) * w + x];
      auto b = static_cast<std::uint8_t>(d[pixelsAt + sr * rowBytes + static_cast<size_t>(x) * h.bpp / 8]);
      if (h.bpp == 8) return b;
      int bitsIn = (x * h.bpp) % 8;
      return (b >> (8 - h.bpp - bitsIn)) & ((1 << h.bpp) - 1);
    };
    if (grey) {
      Gray g = NewGray(w, ht);
      for (int r = 0; r < ht; r++) {
        std::uint8_t* out = g.Row(r);
        for (int x = 0; x < w; x++) out[x] = pal[indexAt(x, r)][0];
      }
      return g;
    }
    RGBA m = NewRGBA(w, ht);
    for (int r = 0; r < ht; r++) {
      std::uint8_t* out = m.Row(r);
      for (int x = 0; x < w; x++) {
        const auto& c = pal[indexAt(x, r)];
        out[4 * x] = c[0];
        out[4 * x + 1] = c[1];
        out[4 * x + 2] = c[2];
        out[4 * x + 3] = 255;
      }
    }
    return m;
  }

  const size_t bytesPP = h.bpp / 8;
  const size_t rowBytes = (static_cast<size_t>(w) * bytesPP + 3) / 4 * 4;
  if (d.size() - pixelsAt < rowBytes * ht) return fail("unexpected end of data");
  std::array<std::uint32_t, 4> masks = h.masks;
  if (h.compression == kRGB) {
    if (h.bpp == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
    if (h.bpp == 32) masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  }
  const Field red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);

  RGBA m = NewRGBA(w, ht);
  bool anyAlpha = false;
  for (int r = 0; r < ht; r++) {
    const char* src = d.data() + pixelsAt + storedRow(r) * rowBytes;
    std::uint8_t* out = m.Row(r);
    for (int x = 0; x < w; x++) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(src + x * bytesPP);
      if (h.bpp == 24) {
        out[4 * x] = p[2];
        out[4 * x + 1] = p[1];
        out[4 * x + 2] = p[0];
        out[4 * x + 3] = 255;
        continue;
      }
      std::uint32_t px = h.bpp == 16 ? (p[0] | p[1] << 8) : (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24);
      out[4 * x] = red(px);
      out[4 * x + 1] = green(px);
      out[4 * x + 2] = blue(px);
      out[4 * x + 3] = alpha.mask != 0 ? alpha(px) : 255;
      anyAlpha = anyAlpha || out[4 * x + 3] != 0;
    }
  }
  if (alpha.mask != 0 && !anyAlpha) {
    // Many writers declare an alpha field and leave it zero: such an image is opaque.
    for (size_t i = 3; i < m.pix.size(); i += 4) m.pix[i] = 255;
  } else if (alpha.mask != 0) {
    premultiplyAlpha(m);
  }
  return m;
}

}  // namespace sablekit::pipeline
