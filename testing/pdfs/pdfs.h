// PDF makers for tests and benchmarks. Files are written byte by byte with a correct cross-
// reference table, so a reader needs no repair to open them; the broken variants below damage
// them on purpose. Everything is deterministic: the same pages give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qp_testing::pdfs {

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
