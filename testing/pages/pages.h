// Page makers for tests and benchmarks: A4 pages composed in memory (text-like strokes, table
// rules, a scanner's dark border, blank and near-blank pages, turned pages) and written through
// the real encoders (TurboJPEG, libpng, libtiff, and a BMP writer covering every variant).
// Everything is deterministic: the same options give the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sablekit/pipeline/image/image.h"

namespace qp_testing::pages {

using sablekit::pipeline::Gray;
using sablekit::pipeline::Image;
using sablekit::pipeline::Rect;
using sablekit::pipeline::RGBA;

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Color kBlack{0, 0, 0};
inline constexpr Color kWhite{255, 255, 255};

struct Size {
  int width = 0, height = 0;
};
// An A4 sheet in pixels: 2480 × 3508 at 300 dpi, 1654 × 2339 at 200 dpi.
Size A4(int dpi);

// Plain canvases with origin (0,0): grey (Gray) or colour (opaque RGBA).
Image GrayCanvas(int width, int height, std::uint8_t value = 255);
// The grey canvas as a Gray, for the helpers and readers that take grey images only.
Gray BlankGray(int width, int height, std::uint8_t value = 255);
Image ColorCanvas(int width, int height, Color fill = kWhite);

// Drawing, clipped to the image. On grey images a colour paints its luminance.
void FillRect(Image& img, Rect r, Color c);
// Lines of word-like glyph strokes filling `area`, `lineHeight` pixels apart.
void DrawText(Image& img, Rect area, int lineHeight, std::uint32_t seed, Color ink = kBlack);
// A ruled table: the outer frame and rows × cols cells, rules `rule` pixels thick, text in cells.
void DrawTable(Image& img, Rect area, int rows, int cols, int rule, std::uint32_t seed, Color ink = kBlack);
// The dark frame a sheet-fed scanner leaves around a page, `thickness` pixels wide.
void DrawBorder(Image& img, int thickness, Color c = kBlack);
// Paints a grey bitmap (a barcode symbol, say) with its top-left corner at (x, y), every source
// pixel as a scale × scale block.
void Paste(Image& img, const Gray& bitmap, int x, int y, int scale = 1);
void Paste(Gray& img, const Gray& bitmap, int x, int y, int scale = 1);

struct PageOptions {
  int dpi = 300;
  bool color = false;  // a colour page has a tinted heading band and coloured headings
  std::uint32_t seed = 1;
};

// An A4 letter-like page: heading, paragraphs and a table inside 2 cm margins.
Image TextPage(const PageOptions& o = {});
// TextPage with a scanner's black border of `border` pixels on every side.
Image ScannedPage(const PageOptions& o = {}, int border = 40);
// An all-white A4 page.
Image BlankPage(const PageOptions& o = {});
// An A4 page that is white but for a few specks of dust and one short faint stroke.
Image NearBlankPage(const PageOptions& o = {});
// The image turned clockwise by 90, 180 or 270 degrees (any other value: unchanged).
Image Turned(const Image& img, int degrees);

// Encoders. Each writes the image as it is (grey as grey, colour as colour) unless told otherwise.
enum class JpegSampling { k444, k422, k420, k440, k411 };
std::string ToJPEG(const Image& img, int quality = 90, JpegSampling sampling = JpegSampling::k420);

struct PngOptions {
  int bitDepth = 8;        // 1, 2, 4, 8 or 16 for grey; 8 or 16 for colour
  bool palette = false;    // colour type 3 (at most 256 distinct colours)
  bool alpha = false;      // write the alpha channel (colour images)
  bool interlace = false;  // Adam7
};
std::string ToPNG(const Image& img, const PngOptions& o = {});

enum class TiffCompression { kNone, kLZW, kDeflate, kPackBits, kJPEG, kG3, kG4 };
struct TiffOptions {
  TiffCompression compression = TiffCompression::kNone;
  bool bilevel = false;               // 1 bit per pixel, white is zero (pixels below 128 are black)
  const Image* secondPage = nullptr;  // written as a second image in the same file
};
std::string ToTIFF(const Image& img, const TiffOptions& o = {});

struct BmpOptions {
  int bits = 24;            // 1, 4, 8 (palette), 16, 24 or 32
  bool topDown = false;     // rows stored top first (negative height)
  bool rle = false;         // RLE8 for 8 bits, RLE4 for 4 bits
  bool bitFields = false;   // 16 bits as 5-6-5, 32 bits with an alpha field (V5 header)
  bool coreHeader = false;  // the 12-byte header of the oldest writers (palettes of 3-byte entries)
};
std::string ToBMP(const Image& img, const BmpOptions& o = {});

// The image as JPEG, PNG, BMP (24-bit) and TIFF (LZW), each with the format's name.
struct Encoded {
  const char* format;
  std::string data;
};
std::vector<Encoded> InEveryFormat(const Image& img);

}  // namespace qp_testing::pages
