// Decoded page images. Three layouts, as the decoders deliver them, so that no step converts
// pixels it does not need to: 8-bit grey, YCbCr planes (a JPEG decoder's output; the Y plane is
// the grey page for free) and 8-bit RGBA with premultiplied alpha. Each has a pixel rectangle
// whose minimum corner need not be (0,0); images the pipeline makes have their origin at (0,0).
// The first pixel of every buffer is the pixel at the rectangle's minimum corner.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sablekit::pipeline {

// An allocator whose value-less construction leaves the element unset, so that resize() and
// vector(n) do not clear: a page buffer that is about to be written whole costs no clearing
// pass. assign(n, value) and vector(n, value) still set every element.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The pixel buffers of images: resize() leaves new bytes unset (see DefaultInitAllocator).
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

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
  Bytes pix;

  std::uint8_t At(int x, int y) const { return pix[(y - rect.y0) * stride + (x - rect.x0)]; }
  std::uint8_t* Row(int y) { return pix.data() + (y - rect.y0) * stride; }
  const std::uint8_t* Row(int y) const { return pix.data() + (y - rect.y0) * stride; }
};

struct RGBA {
  Rect rect;
  int stride = 0;  // bytes from one row to the next (at least 4 × width)
  Bytes pix;       // R, G, B, A per pixel, alpha premultiplied

  const std::uint8_t* At(int x, int y) const { return pix.data() + (y - rect.y0) * stride + 4 * (x - rect.x0); }
  std::uint8_t* Row(int y) { return pix.data() + (y - rect.y0) * stride; }
  const std::uint8_t* Row(int y) const { return pix.data() + (y - rect.y0) * stride; }
};

// Chroma subsampling of a YCbCr image: how many luma columns and rows share one chroma sample.
// k444 1×1, k422 2×1, k420 2×2, k440 1×2, k411 4×1, k410 4×2.
enum class Subsample : std::uint8_t { k444, k422, k420, k440, k411, k410 };

// Luma columns per chroma sample.
inline int ChromaDivX(Subsample s) {
  switch (s) {
    case Subsample::k422:
    case Subsample::k420:
      return 2;
    case Subsample::k411:
    case Subsample::k410:
      return 4;
    default:
      return 1;
  }
}
// Luma rows per chroma sample.
inline int ChromaDivY(Subsample s) {
  return s == Subsample::k420 || s == Subsample::k440 || s == Subsample::k410 ? 2 : 1;
}

// Planes as a JPEG decoder delivers them. Chroma sample (cx, cy) covers the luma pixels whose
// coordinates divided by ChromaDivX/Y (rounding down) give cx, cy, counted from the rectangle's
// minimum corner divided the same way.
struct YCbCr {
  Rect rect;
  Subsample ratio = Subsample::k444;
  int y_stride = 0;
  int c_stride = 0;
  Bytes y, cb, cr;

  std::uint8_t Y(int x, int yy) const { return y[(yy - rect.y0) * y_stride + (x - rect.x0)]; }
  // Index into cb and cr of the chroma pair of pixel (x, yy).
  int COffset(int x, int yy) const {
    int dx = ChromaDivX(ratio), dy = ChromaDivY(ratio);
    return (yy / dy - rect.y0 / dy) * c_stride + (x / dx - rect.x0 / dx);
  }
};

using Image = std::variant<Gray, YCbCr, RGBA>;

// The pixel rectangle of any image.
inline const Rect& Bounds(const Image& img) {
  return std::visit([](const auto& i) -> const Rect& { return i.rect; }, img);
}

// New images with origin (0,0) and tight rows, every byte 0.
Gray NewGray(int width, int height);
RGBA NewRGBA(int width, int height);
// The same with the bytes unset, for a caller that writes every one of them.
Gray AllocGray(int width, int height);
RGBA AllocRGBA(int width, int height);

// Turns straight (unassociated) alpha into premultiplied alpha in place, rounding as 16-bit
// colour scaled by alpha and shifted down by 8 does.
void premultiplyAlpha(RGBA& img);

// The JPEG (JFIF) YCbCr to RGB conversion in 16.16 fixed point; out of range values clamp to 0
// or 255. Every step that turns YCbCr into colour uses it, so all of them agree to the bit.
inline void YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) {
  std::int32_t yy = std::int32_t{y} * 65793;
  std::int32_t cb1 = std::int32_t{cb} - 128;
  std::int32_t cr1 = std::int32_t{cr} - 128;
  std::int32_t v[3] = {yy + 91881 * cr1, yy - 22554 * cb1 - 46802 * cr1, yy + 116130 * cb1};
  for (int i = 0; i < 3; i++) {
    // In range: the integer part. Out of range: 0 below, 255 above (~(v >> 31) is all ones for
    // v >= 0). Written as a select so the compiler need not branch.
    const auto u = static_cast<std::uint32_t>(v[i]);
    rgb[i] = static_cast<std::uint8_t>((u & 0xff000000u) == 0 ? u >> 16 : ~(v[i] >> 31));
  }
}

// Writes row `y` of any image as RGBA bytes (width × 4) to `out`.
void RowToRGBA(const Image& img, int y, std::uint8_t* out);

// Helpers the pipeline's steps share.

// An RGBA image with origin (0,0): a copy of the image itself when it already is one, else the
// pixels converted one by one (colour conversion, no blending).
RGBA toRGBA(const Image& img);
// The same, taking the image over: an RGBA image with origin (0,0) is returned as it is.
RGBA toRGBA(Image&& img);
// The image as RGBA with origin (0,0) without copying when it already is one: either the image's
// own pixels or `scratch`, filled with the conversion.
const RGBA& rgbaOf(const Image& img, RGBA& scratch);

// The whole image resampled with the Catmull-Rom kernel to `width` and to the height
// truncate(width × height ÷ source width), at least 1.
RGBA resizeWidth(const Image& img, int width);

}  // namespace sablekit::pipeline
