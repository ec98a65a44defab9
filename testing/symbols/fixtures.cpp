// The no-wrong-read pages: symbols from the barcode library's writer drawn by area coverage,
// turned, tilted and damaged one by one, set out on A4 pages beside text, and the page encoded.
#include "testing/symbols/fixtures.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <numbers>

#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"
#include "testing/symbols/symbols.h"

namespace qp_testing::symbols {
namespace {

using sablekit::pipeline::Image;
using ZXing::BarcodeFormat;

struct SymbolPlan {
  BarcodeFormat format;
  std::string text;   // as written
  std::string type;   // record type of a correct read, or the symbology's name
  std::string read;   // text a correct read gives (empty: same as written)
  double module = 2;  // pixels per module
  int turn = 0;       // 0, 90, 180 or 270 degrees clockwise
  double tilt = 0;    // a further small turn, degrees
  Damage damage;
};

bool linear(BarcodeFormat f) { return ZXing::BarcodeFormats(BarcodeFormat::LinearCodes).testFlag(f); }

// A matrix symbol, every module a square of `module` pixels (rounded), with four modules of paper.
Gray matrixSymbol(BarcodeFormat format, const std::string& text, double module) {
  const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 0);
  const int m = std::max(1, static_cast<int>(std::lround(module)));
  const int quiet = 4 * m;
  Gray g = pages::BlankGray(bits.width() * m + 2 * quiet, bits.height() * m + 2 * quiet, 235);
  for (int y = 0; y < bits.height(); ++y) {
    for (int x = 0; x < bits.width(); ++x) {
      if (bits.get(x, y)) Fill(g, Rect{quiet + x * m, quiet + y * m, quiet + (x + 1) * m, quiet + (y + 1) * m}, 25);
    }
  }
  return g;
}

// Turned by a small angle about its centre, bilinear, paper outside.
Gray tilted(const Gray& g, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  const int w = g.rect.Width(), h = g.rect.Height();
  const int ow = static_cast<int>(std::ceil(std::abs(w * c) + std::abs(h * s)));
  const int oh = static_cast<int>(std::ceil(std::abs(w * s) + std::abs(h * c)));
  Gray out = pages::BlankGray(ow, oh, 235);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      const double dx = x + 0.5 - ow / 2.0, dy = y + 0.5 - oh / 2.0;
      const double sx = c * dx + s * dy + w / 2.0 - 0.5, sy = -s * dx + c * dy + h / 2.0 - 0.5;
      if (sx < 0 || sy < 0 || sx > w - 1 || sy > h - 1) continue;
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
      const double fx = sx - x0, fy = sy - y0;
      const double v =
          (g.At(x0, y0) * (1 - fx) + g.At(x1, y0) * fx) * (1 - fy) + (g.At(x0, y1) * (1 - fx) + g.At(x1, y1) * fx) * fy;
      out.Row(y)[x] = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  return out;
}

Gray turned(const Gray& g, int turn) {
  switch (turn) {
    case 90:  // clockwise: transposed, then mirrored left to right
      return Transpose(Rotate180(g));
    case 180:
      return Rotate180(g);
    case 270:
      return Transpose(g);
    default:
      return g;
  }
}

Gray symbolImage(const SymbolPlan& s) {
  Gray g;
  if (linear(s.format)) {
    Print print;
    print.module = s.module;
    print.height = std::max(24, static_cast<int>(s.module * 30));
    print.quiet = static_cast<int>(std::ceil(s.module * 12));
    print.offset = 0.3;
    print.inkSpread = 0.1;
    g = Draw(LinearRuns(s.format, s.text), print);
  } else {
    g = matrixSymbol(s.format, s.text, s.module);
  }
  g = turned(g, s.turn);
  if (s.tilt != 0) g = tilted(g, s.tilt);
  return Degrade(g, s.damage);
}

struct PagePlan {
  std::string name;
  int dpi = 300;
  std::vector<SymbolPlan> symbols;
  int jpegQuality = 80;  // 0: PNG
  std::uint32_t seed = 1;
};

// Symbols go into the cells of a 2 × 5 grid inside the margins, in order; the cells left over
// (and one strip under each symbol) get text.
FixturePage compose(const PagePlan& p) {
  const pages::Size a4 = pages::A4(p.dpi);
  Image page = pages::GrayCanvas(a4.width, a4.height);
  const int margin = a4.width / 12;
  const int cw = (a4.width - 2 * margin) / 2, ch = (a4.height - 2 * margin) / 5;
  const int line = p.dpi / 6;
  FixturePage out{p.name, {}, {}};
  for (int cell = 0; cell < 10; ++cell) {
    const int x0 = margin + (cell % 2) * cw, y0 = margin + (cell / 2) * ch;
    const Rect area{x0 + 10, y0 + 10, x0 + cw - 10, y0 + ch - 10};
    if (cell >= static_cast<int>(p.symbols.size())) {
      pages::DrawText(page, area, line, p.seed * 31 + cell);
      continue;
    }
    const SymbolPlan& s = p.symbols[cell];
    Gray g = symbolImage(s);
    // Text fills what the symbol leaves of its cell.
    const int sw = std::min(g.rect.Width(), area.Width()), sh = std::min(g.rect.Height(), area.Height());
    if (area.Height() - sh > 2 * line)
      pages::DrawText(page, Rect{area.x0, area.y0 + sh + line / 2, area.x1, area.y1}, line, p.seed * 17 + cell);
    if (sw < g.rect.Width() || sh < g.rect.Height()) continue;  // never cut a symbol: leave it out
    pages::Paste(page, g, area.x0, area.y0);
    out.printed.push_back({s.type, s.read.empty() ? s.text : s.read});
  }
  out.data = p.jpegQuality > 0 ? pages::ToJPEG(page, p.jpegQuality) : pages::ToPNG(page);
  return out;
}

}  // namespace

std::vector<FixturePage> NoWrongReadPages() {
  using F = BarcodeFormat;
  auto dmg = [](double blur, double noise, unsigned seed) { return Damage{blur, noise, 0, seed}; };
  std::vector<PagePlan> plans = {
      {"other symbologies, 300 dpi",
       300,
       {{F::ITF, "12345678", "ITF", "", 2, 0, 0, dmg(0.6, 4, 1)},
        {F::EAN13, "590123412345", "EAN13", "5901234123457", 2, 0, 0, dmg(0.6, 4, 2)},
        {F::UPCA, "03600029145", "UPCA", "036000291452", 1.5, 90, 0, dmg(0.6, 4, 3)},
        {F::Codabar, "A40156B", "Codabar", "", 2, 0, 0, dmg(0.6, 4, 4)},
        {F::Code93, "CODE93-XY", "Code93", "", 2, 180, 0, dmg(0.6, 4, 5)},
        {F::DataMatrix, "DM-2026-881", "DataMatrix", "", 6, 0, 0, dmg(0.6, 4, 6)},
        {F::PDF417, "PDF417 SAMPLE 42", "PDF417", "", 3, 0, 0, dmg(0.6, 4, 7)},
        {F::Aztec, "AZTEC-0042", "Aztec", "", 5, 0, 0, dmg(0.6, 4, 8)}},
       85,
       1},
      {"other symbologies small and tilted, 200 dpi",
       200,
       {{F::ITF, "0042004200", "ITF", "", 1.3, 0, 4, dmg(0.8, 6, 11)},
        {F::EAN13, "400638133393", "EAN13", "4006381333931", 1.2, 0, -3, dmg(0.8, 6, 12)},
        {F::UPCA, "01234567890", "UPCA", "012345678905", 2, 270, 0, dmg(0.8, 6, 13)},
        {F::Codabar, "C1234567D", "Codabar", "", 1.4, 0, 0, dmg(0.8, 6, 14)},
        {F::Code93, "ORD-77182", "Code93", "", 1.3, 90, 0, dmg(0.8, 6, 15)},
        {F::DataMatrix, "SERIAL 88172", "DataMatrix", "", 4, 90, 0, dmg(0.8, 6, 16)},
        {F::PDF417, "SHIPMENT 2026-11-30", "PDF417", "", 2, 0, 0, dmg(0.8, 6, 17)},
        {F::Aztec, "TICKET 5521", "Aztec", "", 3, 0, 6, dmg(0.8, 6, 18)}},
       70,
       2},
      {"other symbologies large and blurred, 300 dpi",
       300,
       {{F::ITF, "99887766", "ITF", "", 3, 90, 0, dmg(1.0, 3, 21)},
        {F::EAN13, "871234567890", "EAN13", "8712345678906", 3, 180, 0, dmg(1.0, 3, 22)},
        {F::Code93, "A1B2C3", "Code93", "", 1.6, 0, -5, dmg(1.0, 3, 23)},
        {F::Codabar, "B998877C", "Codabar", "", 3, 270, 0, dmg(1.0, 3, 24)},
        {F::UPCA, "72527273070", "UPCA", "725272730706", 2.5, 0, 3, dmg(1.0, 3, 25)},
        {F::EAN8, "9638507", "EAN8", "96385074", 2.5, 0, 0, dmg(1.0, 3, 26)}},
       60,
       3},
      {"other symbologies beside Code 39 and QR, 300 dpi",
       300,
       {{F::Code39, "QP-4471", "Code39Standard", "", 2, 0, 0, dmg(0.5, 3, 31)},
        {F::QRCode, "https://example.test/q/77", "QR", "", 5, 0, 0, dmg(0.5, 3, 32)},
        {F::ITF, "55443322", "ITF", "", 2, 0, 0, dmg(0.5, 3, 33)},
        {F::EAN13, "590123412345", "EAN13", "5901234123457", 2, 90, 0, dmg(0.5, 3, 34)},
        {F::Code93, "PART-7", "Code93", "", 2, 0, 0, dmg(0.5, 3, 35)}},
       80,
       4},
      {"Code 39 turned and QR beside others, 200 dpi",
       200,
       {{F::Code39, "LOT 2026-A", "Code39Standard", "", 1.5, 90, 0, dmg(0.7, 5, 41)},
        {F::QRCode, "QR 55012", "QR", "", 4, 180, 0, dmg(0.7, 5, 42)},
        {F::Codabar, "A0042B", "Codabar", "", 1.5, 0, 0, dmg(0.7, 5, 43)},
        {F::PDF417, "PDF 200 DPI", "PDF417", "", 2, 0, 0, dmg(0.7, 5, 44)},
        {F::Code39, "INV.58812", "Code39Standard", "", 1.2, 0, 0, dmg(0.7, 5, 45)}},
       75,
       5},
      {"thin Code 128 labels, 300 dpi",
       300,
       {{F::Code128, "QP-2026-0042", "Code128", "", 1.1, 0, 0, dmg(0.6, 4, 51)},
        {F::Code128, "ORD-55501", "Code128", "", 1.5, 90, 0, dmg(0.6, 4, 52)},
        {F::Code128, "SHIP-9981-X", "Code128", "", 2, 180, 0, dmg(0.7, 5, 53)},
        {F::ITF, "10203040", "ITF", "", 1.5, 0, 0, dmg(0.6, 4, 54)}},
       75,
       6},
      {"thin Code 128 labels, 200 dpi",
       200,
       {{F::Code128, "INV 778-13", "Code128", "", 1.2, 180, 0, dmg(0.7, 5, 61)},
        {F::Code128, "PKG-20261130", "Code128", "", 1.4, 0, 3, dmg(0.7, 5, 62)},
        {F::Code128, "RMA-4410", "Code128", "", 1.8, 270, 0, dmg(0.7, 5, 63)},
        {F::Code39, "BOX 17", "Code39Standard", "", 1.3, 0, 0, dmg(0.7, 5, 64)}},
       70,
       7},
      {"thin Code 128 labels, shrunk for the template stage, 300 dpi",
       300,
       {{F::Code128, "QP-7781-2026", "Code128", "", 1.3, 0, 0, dmg(0.9, 6, 71)},
        {F::Code128, "DOC-00017", "Code128", "", 1.6, 90, 0, dmg(0.9, 6, 72)}},
       65,
       8},
      {"text and tables only, 300 dpi", 300, {}, 80, 9},
      {"text and tables only, 200 dpi", 200, {}, 70, 10},
  };
  std::vector<FixturePage> out;
  for (const PagePlan& p : plans) out.push_back(compose(p));
  // Letter-like pages with a table and a scanner's border, as the page makers draw them.
  out.push_back({"letter with table, 300 dpi", pages::ToJPEG(pages::TextPage({.dpi = 300, .seed = 11}), 80), {}});
  out.push_back(
      {"scanned letter with border, 200 dpi", pages::ToJPEG(pages::ScannedPage({.dpi = 200, .seed = 12}), 75), {}});
  return out;
}

namespace {

struct SweepCase {
  BarcodeFormat format;
  const char* text;
  const char* type;
  const char* read;  // empty: as written
  double module, blur;
  int level;  // 0 light noise, 1 noise and JPEG
  unsigned seed;

  std::string name() const {
    char out[160];
    std::snprintf(out, sizeof out, "%s \"%s\" at %.1f px/module, blur %.1f, %s", type, text, module, blur,
                  level == 0 ? "light noise" : "noise and JPEG");
    return out;
  }
};

std::vector<SweepCase> sweepCases() {
  using F = BarcodeFormat;
  struct Kind {
    F format;
    const char* text;
    const char* type;
    const char* read;
  };
  const Kind kinds[] = {
      {F::Code128, "QP-2026-0042", "Code128", ""},
      {F::Code128, "ORD-55501", "Code128", ""},
      {F::Code39, "AB12-X", "Code39Standard", ""},
      {F::ITF, "12345678", "ITF", ""},
      {F::EAN13, "590123412345", "EAN13", "5901234123457"},
      {F::EAN8, "9638507", "EAN8", "96385074"},
      {F::UPCA, "03600029145", "UPCA", "036000291452"},
      {F::Codabar, "A40156B", "Codabar", ""},
      {F::Code93, "QP2026", "Code93", ""},
      {F::QRCode, "QP-2026-0042", "QR", ""},
      {F::DataMatrix, "QP-2026-0042", "DataMatrix", ""},
      {F::PDF417, "QP-2026-0042", "PDF417", ""},
  };
  std::vector<SweepCase> out;
  unsigned seed = 0;
  for (const Kind& k : kinds) {
    for (double module : {1.0, 1.2, 1.5, 2.0, 2.6, 3.3}) {
      for (double blur : {0.4, 0.8, 1.2}) {
        for (int level : {0, 1}) out.push_back({k.format, k.text, k.type, k.read, module, blur, level, ++seed});
      }
    }
  }
  return out;
}

SweepImage sweepImage(const SweepCase& c) {
  const SymbolPlan s{c.format, c.text, c.type, c.read, c.module, 0, 0, {}};
  const Gray symbol = symbolImage(s);
  Gray page = pages::BlankGray(symbol.rect.Width() + 520, std::max(symbol.rect.Height() + 80, 200), 235);
  pages::Paste(page, symbol, 40, 40);
  Scribble(page, Rect{symbol.rect.Width() + 100, 30, page.rect.Width() - 20, page.rect.Height() - 30}, c.seed);
  page = Degrade(page, {c.blur, c.level == 0 ? 3.0 : 6.0, c.level == 0 ? 0 : 70, c.seed});
  const Rect at{40, 40, 40 + symbol.rect.Width(), 40 + symbol.rect.Height()};
  return {c.name(), std::move(page), at, {c.type, *c.read ? c.read : c.text}};
}

}  // namespace

void ForEachSweepImage(const std::function<void(const SweepImage&)>& visit) {
  for (const SweepCase& c : sweepCases()) visit(sweepImage(c));
}

std::optional<SweepImage> SweepImageNamed(const std::string& name) {
  for (const SweepCase& c : sweepCases()) {
    if (c.name() == name) return sweepImage(c);
  }
  return std::nullopt;
}

}  // namespace qp_testing::symbols
