// Decoded page images. Three layouts, as the decoders deliver them, so that no step converts
// pixels it does not need to: 8-bit grey, YCbCr planes (a JPEG decoder's output; the Y plane is
// the grey page for free) and 8-bit RGBA with premultiplied alpha. Each has a pixel rectangle
// whose minimum corner need not be (0,0); images the pipeline makes have their origin at (0,0).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace sablekit::pipeline {

// A pixel rectangle: minimum corner included, maximum corner excluded.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  bool operator==(const Rect&) const = default;
};

struct Gray {
  Rect rect;
  int stride = 0;  // bytes from one row to the next
  std::vector<std::uint8_t> pix;

  std::uint8_t At(int x, int y) const { return pix[(y - rect.y0) * stride + (x - rect.x0)]; }
  std::uint8_t* Row(int y) { return pix.data() + (y - rect.y0) * stride; }
  const std::uint8_t* Row(int y) const { return pix.data() + (y - rect.y0) * stride; }
};

struct RGBA {
  Rect rect;
  int stride = 0;  // bytes from one row to the next (at least 4 × width)
  std::vector<std::uint8_t> pix;  // R, G, B, A per pixel, alpha premultiplied

  const std::uint8_t* At(int x, int y) const { return pix.data() + (y - rect.y0) * stride + 4 * (x - rect.x0); }
  std::uint8_t* Row(int y) { return pix.data() + (y - rect.y0) * stride; }
  const std::uint8_t* Row(int y) const { return pix.data() + (y - rect.y0) * stride; }
};

// Chroma subsampling of a YCbCr image: how many luma columns and rows share one chroma sample.
enum class Subsample : std::uint8_t { k444, k422, k420, k440, k411, k410 };

struct YCbCr {
  Rect rect;
  Subsample ratio = Subsample::k444;
  int y_stride = 0;
  int c_stride = 0;
  std::vector<std::uint8_t> y, cb, cr;
};

using Image = std::variant<Gray, YCbCr, RGBA>;

// The pixel rectangle of any image.
inline const Rect& Bounds(const Image& img) {
  return std::visit([](const auto& i) -> const Rect& { return i.rect; }, img);
}

// Helpers the pipeline's steps share.

// An RGBA image with origin (0,0): a copy of the image itself when it already is one, else the
// pixels converted one by one (colour conversion, no blending).
RGBA toRGBA(const Image& img);
// The whole image resampled with the Catmull-Rom kernel to `width` and to the height
// truncate(width × height ÷ source width), at least 1.
RGBA resizeWidth(const Image& img, int width);

}  // namespace sablekit::pipeline
