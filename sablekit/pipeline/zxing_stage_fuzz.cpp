// Fuzzes the barcode library stage and the retry stage with pages that hold a real symbol (drawn
// by the library's writer from the input's text) damaged by the input's bytes, in every image
// layout. The library is built with assertions on: any input that reaches one aborts here.
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "sablekit/pipeline/barcode_stages.h"

namespace {

using namespace sablekit::pipeline;

// Input layout: flags, scale, text length, text, then damage (pairs of position and value).
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

Gray page(ZXing::BarcodeFormat format, const std::string& text, int scale, int turn) {
  ZXing::BitMatrix m;
  try {
    m = ZXing::MultiFormatWriter(format).setMargin(2).encode(text, 0, format == ZXing::BarcodeFormat::QRCode ? 0 : 12);
  } catch (const std::exception&) {
    // Text the writer refuses: the page stays blank and only the damage draws on it.
  }
  const int sw = m.width() * scale, sh = m.height() * scale;
  const int w = (turn % 2 ? sh : sw) + 16, h = (turn % 2 ? sw : sh) + 16;
  Gray g;
  g.rect = Rect{0, 0, w, h};
  g.stride = w;
  g.pix.assign(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      if (!m.get(x / scale, y / scale)) continue;
      int tx = x, ty = y;
      if (turn == 1) tx = sh - 1 - y, ty = x;
      if (turn == 2) tx = sw - 1 - x, ty = sh - 1 - y;
      if (turn == 3) tx = y, ty = sw - 1 - x;
      g.Row(ty + 8)[tx + 8] = 0;
    }
  }
  return g;
}

Image inLayout(Gray g, int layout) {
  const int w = g.rect.Width(), h = g.rect.Height();
  if (layout == 1) {
    YCbCr ycc;
    ycc.rect = g.rect;
    ycc.y_stride = g.stride;
    ycc.y = std::move(g.pix);
    ycc.c_stride = (w + 1) / 2;
    ycc.ratio = Subsample::k420;
    ycc.cb.assign(static_cast<std::size_t>(ycc.c_stride) * ((h + 1) / 2), 128);
    ycc.cr = ycc.cb;
    return ycc;
  }
  if (layout == 2) {
    RGBA rgba;
    rgba.rect = g.rect;
    rgba.stride = 4 * w;
    rgba.pix.resize(static_cast<std::size_t>(rgba.stride) * h);
    for (std::size_t i = 0; i < g.pix.size(); ++i) {
      for (int c = 0; c < 3; ++c) rgba.pix[4 * i + c] = g.pix[i];
      rgba.pix[4 * i + 3] = 255;
    }
    return rgba;
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without the guard the library stage refuses every page and there is nothing to fuzz.
  if (!resultEqualityGuardActive()) __builtin_trap();
  Input in{data, size};
  const std::uint8_t flags = in.next();
  const std::uint8_t shape = in.next();
  const std::size_t textLength = in.next() % 48;
  std::string text;
  for (std::size_t i = 0; i < textLength && in.at < size; ++i) text += static_cast<char>(in.next());

  static constexpr ZXing::BarcodeFormat kSymbols[] = {ZXing::BarcodeFormat::Code128, ZXing::BarcodeFormat::Code39,
                                                      ZXing::BarcodeFormat::QRCode, ZXing::BarcodeFormat::Code128};
  Gray g = page(kSymbols[(flags >> 4) % 4], text, 1 + shape % 4, (shape >> 2) % 4);
  const std::size_t pixels = g.pix.size();
  while (in.at + 3 <= size && pixels > 0) {
    std::size_t pos = (static_cast<std::size_t>(in.next()) << 8 | in.next()) * 7919 % pixels;
    g.pix[pos] = in.next();
  }

  Formats formats;
  static const char* kKinds[] = {"Code128", "Code39", "Code39X", "QR"};
  for (int k = 0; k < 4; ++k) {
    if (flags & (1 << k)) formats.emplace_back(kKinds[k]);
  }
  const Image image = inLayout(std::move(g), (shape >> 4) % 3);
  (void)decode(image, formats);
  if (shape & 0x80) (void)decodeHarder(image, formats);
  return 0;
}
