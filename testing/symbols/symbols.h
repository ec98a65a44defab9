// Test symbols made of pixels. The bar patterns come from the barcode library's writer and the
// drawing is plain area coverage, so the template readers are never tested only against their
// own renderer; blur, noise and JPEG re-encoding then damage the symbol like a poor scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/pipeline/image/image.h"

namespace qp_testing::symbols {

using sablekit::pipeline::Gray;
using sablekit::pipeline::Rect;

// The Code 128 symbol values of `text` (printable ASCII) in code set B, as a symbol reader returns
// them: Start B (104), each character's code minus 32, and the check symbol.
std::vector<int> Code128ValuesB(std::string_view text);

// Run widths in modules (bar, space, bar, …, no quiet zone) of the Code 128 symbol the barcode
// library writes for `text`.
std::vector<double> Code128Runs(std::string_view text);
// The same for Code 39 (`text` without the "*" delimiters), wide elements `ratio` modules wide.
std::vector<double> Code39Runs(std::string_view text, double ratio);

// How a symbol is printed.
struct Print {
  double module = 2;     // pixels per narrow module
  int height = 48;       // bar height, pixels
  int quiet = 16;        // paper on every side, pixels
  double offset = 0;     // sub-pixel shift of the first bar
  double inkSpread = 0;  // every bar edge moves outward by this much, pixels
  std::uint8_t ink = 25;
  std::uint8_t paper = 235;
};

// The symbol drawn by exact area coverage of every pixel column.
Gray Draw(std::span<const double> runs, const Print& print);

// How a scan damages what it sees.
struct Damage {
  double blur = 0;      // Gaussian sigma, pixels (0: none)
  double noise = 0;     // Gaussian noise sigma, grey levels (0: none)
  int jpegQuality = 0;  // re-encoded through JPEG at this quality (0: not)
  unsigned seed = 1;
};
Gray Degrade(const Gray& g, const Damage& damage);
// Adds Gaussian noise of this sigma to a rendered profile (nothing for sigma 0).
void AddNoise(std::vector<double>& profile, double sigma, unsigned seed);

// Page composition, besides the canvases and Paste of testing/pages.
void Fill(Gray& g, Rect r, std::uint8_t value);
// Lines of text-like glyphs (vertical strokes joined by horizontal ones) filling the area.
void Scribble(Gray& page, Rect area, unsigned seed);
Gray Transpose(const Gray& g);
Gray Rotate180(const Gray& g);

// What the barcode library reads on the image ("Code128" or "Code39"), trying hard, also on the
// image binarised at 90, 60 and 40; nullopt when it reads nothing.
std::optional<std::string> LibraryRead(const Gray& g, std::string_view format);

}  // namespace qp_testing::symbols
