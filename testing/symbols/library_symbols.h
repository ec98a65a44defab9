// Test pages with symbols drawn by the barcode library's own writer, one pixel per module. Tests only.
#pragma once

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sablekit/pipeline/image/image.h"
#include "testing/pages/pages.h"

namespace qp_testing::symbols {

using sablekit::pipeline::Gray;
using sablekit::pipeline::Image;
using sablekit::pipeline::Rect;

// A w × h grey image with origin (0,0) and these pixels, row by row (fewer than w × h make a
// broken image on purpose).
inline Gray GrayImage(int w, int h, std::vector<std::uint8_t> pix) {
  Gray g;
  g.rect = Rect{0, 0, w, h};
  g.stride = w;
  g.pix.assign(pix.begin(), pix.end());
  return g;
}

// A symbol with one pixel per module and no quiet zone; linear symbols `rows` pixels high.
inline Gray Symbol(ZXing::BarcodeFormat format, const std::string& text, int rows = 20) {
  const bool linear = format != ZXing::BarcodeFormat::QRCode;
  auto m = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, linear ? rows : 0);
  Gray g =
      GrayImage(m.width(), m.height(), std::vector<std::uint8_t>(static_cast<std::size_t>(m.width()) * m.height()));
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) g.Row(y)[x] = m.get(x, y) ? 0 : 255;
  }
  return g;
}

// Run widths in modules (bar, space, bar, …) of the linear symbol the writer makes for `text`.
inline std::vector<double> LinearRuns(ZXing::BarcodeFormat format, const std::string& text) {
  const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 1);
  std::vector<double> runs;
  bool bar = true;
  double run = 0;
  for (int x = 0; x < bits.width(); ++x) {
    if (bits.get(x, 0) == bar) {
      ++run;
      continue;
    }
    runs.push_back(run);
    bar = !bar;
    run = 1;
  }
  runs.push_back(run);
  return runs;
}

// A white grey page of w × h with the symbol at (x, y), each module `scale` pixels wide.
inline Image SymbolPage(const Gray& symbol, int scale = 3, int w = 600, int h = 300, int x = 60, int y = 60) {
  Image page = pages::GrayCanvas(w, h);
  pages::Paste(page, symbol, x, y, scale);
  return page;
}

}  // namespace qp_testing::symbols
