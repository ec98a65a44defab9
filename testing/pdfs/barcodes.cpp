// Barcode documents: symbols from the barcode library's writer on PDF pages, drawn as boxes or
// pasted onto a scanned sheet.
#include "testing/pages/pages.h"
#include "testing/pdfs/pdfs.h"
#include "testing/symbols/library_symbols.h"

namespace qp_testing::pdfs {

namespace {

namespace symbols = qp_testing::symbols;

constexpr double kCode128Module = 1.2;  // points: about 4 pixels at 2,000 pixels across A4
constexpr double kCode128Height = 40;
constexpr double kQRModule = 3;
constexpr double kSymbolX = 330, kSymbolY = 50;  // top right of an A4 page, clear of the text
constexpr int kScanDpi = 150;

symbols::Gray symbolOf(const BarcodePage& p) {
  if (p.symbology == Symbology::kQR) return symbols::Symbol(ZXing::BarcodeFormat::QRCode, p.text);
  return symbols::Symbol(ZXing::BarcodeFormat::Code128, p.text, 1);
}

Mark markOf(const BarcodePage& p) {
  symbols::Gray g = symbolOf(p);
  Mark m;
  m.width = g.rect.Width();
  m.height = g.rect.Height();
  for (int y = 0; y < m.height; ++y) m.pixels.insert(m.pixels.end(), g.Row(y), g.Row(y) + m.width);
  m.x = kSymbolX;
  m.y = kSymbolY;
  bool qr = p.symbology == Symbology::kQR;
  m.moduleWidth = qr ? kQRModule : kCode128Module;
  m.moduleHeight = qr ? kQRModule : kCode128Height;
  return m;
}

Scan scanOf(const BarcodePage& p, int index) {
  pages::Image sheet = pages::TextPage({.dpi = kScanDpi, .seed = static_cast<std::uint32_t>(index + 1)});
  const auto size = pages::A4(kScanDpi);
  // The text page fills its margins; the symbol goes on a white patch over the top right.
  const int x = size.width * 55 / 100, y = size.height * 3 / 100;
  pages::FillRect(sheet, {x - 30, y - 30, size.width - 20, y + 260}, pages::kWhite);
  if (p.symbology == Symbology::kQR) {
    pages::Paste(sheet, symbols::Symbol(ZXing::BarcodeFormat::QRCode, p.text), x, y, 6);
  } else if (p.symbology == Symbology::kCode128) {
    pages::Paste(sheet, symbols::Symbol(ZXing::BarcodeFormat::Code128, p.text, 60), x, y, 2);
  }
  return Scan{.jpeg = pages::ToJPEG(sheet, 85), .width = size.width, .height = size.height, .gray = true};
}

}  // namespace

std::string BarcodeDocument(const std::vector<BarcodePage>& spec) {
  std::vector<Page> pages(spec.size());
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const BarcodePage& b = spec[i];
    Page& p = pages[i];
    if (b.scanned) {
      p.scan = scanOf(b, static_cast<int>(i));
      continue;
    }
    p.lines = {"Page " + std::to_string(i + 1), "Delivery note, items and totals", "Signed on receipt"};
    if (b.symbology != Symbology::kNone) p.marks.push_back(markOf(b));
  }
  return Make(pages);
}

}  // namespace qp_testing::pdfs
