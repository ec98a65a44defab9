/*
 * Draws the application icon into an RGBA pixel buffer and encodes it as PNG. Draw scales the
 * 44-unit grid to the requested size and paints opaque rectangles onto a transparent canvas in a
 * fixed order: the square, the page, eight barcode bars, then two text lines. Each later shape
 * paints over the earlier ones. PNG encodes Draw's buffer with libpng into an in-memory string
 * through the callbacks below. WriteFile writes that encoding at kFileSize unless the file already
 * holds the same bytes.
 */
#include "src/appicon/appicon.h"

#include <png.h>

#include <array>
#include <cstring>

#include "sablekit/base/files.h"

namespace quillpost::appicon {

namespace {

// The design lives on a 44-unit grid; every shape is scaled from it.
constexpr double kGrid = 44;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kBlue{0x20, 0x53, 0x9B};
constexpr Colour kWhite{0xFF, 0xFF, 0xFF};

// Paints the grid rectangle [x0, x1) × [y0, y1). Ends are truncated after scaling, so adjacent
// shapes share edges exactly as they do on the grid.
void fill(Image& img, double u, double x0, double x1, double y0, double y1, Colour c) {
  // Both ends are truncated. At size 32, u = 32/44 ≈ 0.727, so the square's grid span 2..42
  // becomes pixels 1 up to 30 (30.5 truncated), which paints columns 1..29.
  const int cx0 = static_cast<int>(x0 * u), cx1 = static_cast<int>(x1 * u);
  const int cy0 = static_cast<int>(y0 * u), cy1 = static_cast<int>(y1 * u);
  for (int y = cy0; y < cy1 && y < img.Height; ++y) {
    for (int x = cx0; x < cx1 && x < img.Width; ++x) {
      std::uint8_t* p = &img.Pixels[(static_cast<std::size_t>(y) * img.Width + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 0xFF;
    }
  }
}

struct PNGWriter {
  std::string out;
  std::string error;
};

// This is libpng's write callback. It appends each chunk of encoded bytes to the PNGWriter given
// as the I/O pointer, so the whole file builds up in `out`; flushing therefore has nothing to do.
void writeData(png_structp png, png_bytep data, png_size_t len) {
  static_cast<PNGWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), len);
}
void flushData(png_structp) {}
// Keeps libpng's message, then jumps back to the setjmp in PNG, which destroys the structures and
// returns the message as the error. Warnings are dropped.
[[noreturn]] void onError(png_structp png, png_const_charp msg) {
  static_cast<PNGWriter*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

}  // namespace

// Red, the first byte, lands in the top eight bits and alpha in the low eight.
std::uint32_t Image::At(int x, int y) const {
  const std::uint8_t* p = &Pixels[(static_cast<std::size_t>(y) * Width + x) * 4];
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Image Draw(int size) {
  Image img;
  if (size <= 0) return img;
  img.Width = img.Height = size;
  img.Pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const double u = size / kGrid;

  fill(img, u, 2, 42, 2, 42, kBlue);    // square
  fill(img, u, 10, 34, 6, 38, kWhite);  // page
  // Bar k starts at 14 + 2k + k/2 on the grid. For example, k = 2 gives 14 + 4 + 1 = 19 and, with
  // width 3, spans 19..22; k = 7 gives 31 and spans 31..33.
  constexpr std::array<int, 8> kBarWidths{2, 1, 3, 1, 2, 1, 1, 2};
  for (int k = 0; k < 8; ++k) {
    const int x0 = 14 + 2 * k + k / 2;
    fill(img, u, x0, x0 + kBarWidths[k], 11, 23, kBlue);
  }
  fill(img, u, 14, 30, 27, 29, kBlue);  // first text line
  fill(img, u, 14, 26, 31, 33, kBlue);  // second text line
  return img;
}

sablekit::base::Result<std::string> PNG(int size) {
  const Image img = Draw(size);
  if (img.Width == 0) return sablekit::base::Fail("icon size must be positive");
  PNGWriter w;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, onError, onWarning);
  if (png == nullptr) return sablekit::base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return sablekit::base::Fail("png: out of memory");
  }
  // This is set only after both structures exist, so the error path can destroy them. Any libpng
  // call below that fails comes back here through onError.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return sablekit::base::Fail("png: " + w.error);
  }
  png_set_write_fn(png, &w, writeData, flushData);
  png_set_IHDR(png, info, img.Width, img.Height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.Height; ++y) {
    // libpng takes a non-const row pointer. Each row is 4 × Width bytes, with the top row first.
    png_write_row(png, const_cast<png_bytep>(&img.Pixels[static_cast<std::size_t>(y) * img.Width * 4]));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(w.out);
}

sablekit::base::Result<void> WriteFile(const std::filesystem::path& path) {
  auto png = PNG(kFileSize);
  if (!png) return std::unexpected(png.error());
  // Written once, not at every start: the file keeps its time and the disk is left alone.
  if (auto have = sablekit::base::ReadFile(path, sablekit::base::DefaultFileSystem(), png->size());
      have && *have == *png) {
    return {};
  }
  return sablekit::base::WriteFileAtomic(path, *png, 0644);
}

}  // namespace quillpost::appicon
