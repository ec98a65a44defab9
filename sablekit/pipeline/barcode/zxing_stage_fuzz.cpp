// Fuzzes the barcode library stage and the retry stage with pages that hold a real symbol (drawn
// by the library's writer from the input's text) damaged by the input's bytes, in every image
// layout. The library is built with assertions on: any input that reaches one aborts here. With
// QP_FUZZ_SEEDS=<folder> it first writes valid inputs there (each symbol kind with its format
// flags and readable text, in every turn and layout), as a starting corpus.
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/pipeline/barcode/barcode_stages.h"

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

// Bits of the input's first two bytes.
constexpr std::uint8_t kCode128Flag = 1, kCode39Flag = 2, kCode39XFlag = 4, kQRFlag = 8;
constexpr std::uint8_t kHarder = 0x80;

// One input: symbol kind (0 Code 128, 1 Code 39, 2 QR, 3 Code 128 again) and format flags, the
// shape (scale 1 to 4, quarter turns, layout 0 grey, 1 YCbCr, 2 RGBA, harder retries) and text,
// and no damage.
std::string seedInput(int kind, std::uint8_t formats, int scale, int turn, int layout, bool harder,
                      std::string_view text) {
  std::string in;
  in += static_cast<char>(kind << 4 | formats);
  in += static_cast<char>((scale - 1) | turn << 2 | layout << 4 | (harder ? kHarder : 0));
  in += static_cast<char>(text.size());
  in += text;
  return in;
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  struct Symbol {
    const char* name;
    int kind;
    std::uint8_t formats;
    const char* text;
  };
  const Symbol symbols[] = {
      {"code128", 0, kCode128Flag, "INV-2024-0042"},
      {"code39", 1, kCode39Flag, "QP2026"},
      {"code39x", 1, kCode39XFlag | kCode39Flag, "QP-2026/A"},
      {"qr", 2, kQRFlag, "QP:INV-2024-0042"},
      {"all", 3, kCode128Flag | kCode39Flag | kCode39XFlag | kQRFlag, "12345678"},
  };
  int n = 0;
  for (const Symbol& sym : symbols) {
    for (int turn = 0; turn < 4; ++turn) {
      // Each turn in another layout, every fourth with the harder retries.
      const int layout = (turn + sym.kind) % 3;
      const std::string in = seedInput(sym.kind, sym.formats, 2, turn, layout, turn == 3, sym.text);
      const auto file = dir / (std::string(sym.name) + "-" + std::to_string(turn * 90) + "-" + std::to_string(n++));
      std::ofstream(file, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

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
  if (shape & kHarder) (void)decodeHarder(image, formats);
  return 0;
}
