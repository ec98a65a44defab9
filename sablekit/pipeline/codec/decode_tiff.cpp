// TIFF through libtiff, read from memory. libtiff's RGBA reader handles every compression and
// photometric layout a scanner writes (G3/G4 bilevel, LZW, Deflate, JPEG, PackBits, palettes).
// Errors are collected per file through the open options, never printed.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "sablekit/pipeline/codec/decode_image.h"

namespace sablekit::pipeline {

namespace {

struct Source {
  std::string_view data;
  toff_t pos = 0;
  std::string error;  // first error libtiff reported
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size <= 0 || s->pos >= s->data.size()) return 0;
  size_t n = std::min<size_t>(static_cast<size_t>(size), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : (whence == SEEK_END ? s->data.size() : 0);
  s->pos = base + off;
  return s->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  if (s->error.empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    s->error = buf;
  }
  return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Options {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  ~Options() { TIFFOpenOptionsFree(opts); }
};

struct File {
  TIFF* tif = nullptr;
  ~File() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

base::Error tiffError(const Source& s, const char* fallback) {
  return base::Error(std::string("tiff: ") + (s.error.empty() ? fallback : s.error));
}

}  // namespace

base::Result<Image> decodeTIFF(std::string_view data) {
  Source src{data};
  Options o;
  TIFFOpenOptionsSetErrorHandlerExtR(o.opts, onError, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(o.opts, onWarning, &src);
  // Bounds every buffer libtiff allocates on the file's say-so (strips, tiles, tables).
  TIFFOpenOptionsSetMaxSingleMemAlloc(o.opts, 4 * kMaxPixels);
  File f;
  // "m": no memory mapping (the procs serve the bytes), "r": read only.
  f.tif = TIFFClientOpenExt("page.tif", "rm", &src, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                            unmapProc, o.opts);
  if (f.tif == nullptr) return base::Fail(tiffError(src, "cannot read the header"));

  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(f.tif, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(f.tif, TIFFTAG_IMAGELENGTH, &h) != 1) {
    return base::Fail(tiffError(src, "missing image size"));
  }
  if (auto ok = checkImageSize("tiff", w, h); !ok) return base::Fail(ok.error());
  char why[1024] = "";
  if (TIFFRGBAImageOK(f.tif, why) != 1) return base::Fail(std::string("tiff: ") + why);

  RGBA m = NewRGBA(static_cast<int>(w), static_cast<int>(h));
  // The raster is one 32-bit word per pixel, R in the lowest byte: R, G, B, A in memory on a
  // little-endian machine, alpha premultiplied.
  auto* raster = reinterpret_cast<std::uint32_t*>(m.pix.data());
  if (TIFFReadRGBAImageOriented(f.tif, w, h, raster, ORIENTATION_TOPLEFT, 1) != 1) {
    return base::Fail(tiffError(src, "cannot read the image data"));
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) raster[i] = std::byteswap(raster[i]);
  }

  std::uint16_t photometric = 0, samples = 1;
  TIFFGetFieldDefaulted(f.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (TIFFGetField(f.tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1 && samples == 1 &&
      (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
    // Bilevel and grey pages stay grey: a quarter of the memory for every later step.
    Gray g = NewGray(static_cast<int>(w), static_cast<int>(h));
    for (size_t i = 0; i < g.pix.size(); i++) g.pix[i] = m.pix[4 * i];
    return g;
  }
  return m;
}

}  // namespace sablekit::pipeline
