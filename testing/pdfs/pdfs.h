// PDF makers for tests and benchmarks. Files are written byte by byte with a correct cross-
// reference table, so a reader needs no repair to open them; the broken variants below damage
// them on purpose. Everything is deterministic: the same pages give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/pipeline/image/image.h"

namespace qp_testing::pdfs {

// A grey bitmap (a barcode symbol, say) drawn as black boxes, one per dark pixel (below 128), so
// it stays sharp at any rendering size.
struct Mark {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // row by row
  double x = 0, y = 0;               // top-left corner in points from the page's top left
  double moduleWidth = 1;            // points per pixel across
  double moduleHeight = 1;           // points per pixel down
};

// A scanned sheet: a baseline JPEG drawn over the whole page.
struct Scan {
  std::string jpeg;
  int width = 0, height = 0;  // pixels
  bool gray = true;           // one component, else three
  int draws = 1;              // times drawn: a page that costs its reader CPU time in proportion
};

// One page. Sizes are in points (1/72 inch); A4 is 595 × 842.
struct Page {
  double width = 595;
  double height = 842;
  int rotate = 0;                  // the page's /Rotate: 0, 90, 180 or 270
  std::vector<std::string> lines;  // text lines in Helvetica from the top left, ASCII only
  // A colour image of imageWidth × imageHeight pixels filling the lower half of the page
  // (a gradient with a pattern, so that it does not compress to nothing).
  int imageWidth = 0;
  int imageHeight = 0;
  // A red rectangle over the top left quarter, for checks of colours.
  bool redBlock = false;
  std::optional<Scan> scan;  // drawn first, under everything else
  std::vector<Mark> marks;
};

struct Options {
  bool compress = true;  // Flate-compress content and image streams
};

// A whole PDF file of these pages.
std::string Make(const std::vector<Page>& pages, const Options& o = {});

// `n` A4 pages, page i (from 1) holding the line "Page i" and the given extra lines.
std::string TextPages(int n, const std::vector<std::string>& extra = {});

// `n` A4 pages alternating text pages and pages with a 600 × 400 photo-like image below text:
// the mixed document the render benchmark uses.
std::string Mixed(int n);

// Barcode documents: which symbol a page carries.
enum class Symbology { kNone, kCode128, kQR };
struct BarcodePage {
  Symbology symbology = Symbology::kNone;
  std::string text;
  // The page as a scanner delivers it: a 150-dpi grey A4 image of text with the symbol pasted on,
  // JPEG-encoded; otherwise a text page with the symbol drawn as boxes.
  bool scanned = false;
};
// A4 pages holding "Page i" and a few lines of text, each with its symbol (made by the barcode
// library's writer) in the top right corner; Code 128 modules are about 4 pixels wide, QR modules
// about 10, when a page is rendered 2,000 pixels wide.
std::string BarcodeDocument(const std::vector<BarcodePage>& pages);

// Page `index` (from 0) of a PDF rendered by poppler to an anti-aliased grey image at `dpi`, as a
// scanner would deliver it: real glyphs for the text readers.
sablekit::pipeline::Gray RenderGray(const std::string& pdf, int index, int dpi);

// Broken files.
// The file cut after `keep` bytes.
std::string Truncated(const std::string& pdf, std::size_t keep);
// `n` text pages ("Page i") whose page `missing` (from 1) names an object that does not exist:
// readers report n pages and fail on that one.
std::string WithMissingPage(int n, int missing);
// A one-page file whose "/Type /Pages" dictionary claims `count` pages (a forged count, such as a
// hostile file uses to make a reader allocate). The offsets after it move: readers must repair.
std::string WithPageCount(long long count);

}  // namespace qp_testing::pdfs
