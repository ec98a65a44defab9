// The size an image decoder reads from the header, read here with the decoder's own library calls
// and limits, so that the render child can refuse an image by the size the decoder would go on to
// allocate, before it allocates or decodes anything.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/pdf.h"

namespace quillpost::pdf {

namespace {

// Only the header is parsed; the handle is destroyed before the return code is checked, so it is
// released on failure too, and the subsampling and colour space it reports are dropped.
std::optional<PixelSize> jpegSize(std::string_view data) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return std::nullopt;
  int w = 0, ht = 0, samp = 0, space = 0;
  const int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<unsigned long>(data.size()), &w, &ht, &samp, &space);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return PixelSize{w, ht};
}

// A read cursor over the bytes for libpng; pos never passes data.size(), because pngRead refuses
// any read that would.
struct PngSource {
  std::string_view data;
  std::size_t pos = 0;
};

void pngRead(png_structp png, png_bytep out, std::size_t len) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compared as remaining bytes rather than pos + len, which cannot wrap; a short read becomes a
  // libpng error that longjmps back to the setjmp in pngInfo.
  if (len > s->data.size() - s->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, s->data.data() + s->pos, len);
  s->pos += len;
}

// libpng requires that an error handler not return, so this one always leaves by longjmp.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// libpng leaves through longjmp: nothing here has a destructor.
bool pngInfo(png_structp png, png_infop info, PngSource& src, PixelSize& out) {
  // A nonzero return here means pngError jumped back, so the header could not be read.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &src, pngRead);
  png_read_info(png, info);
  // png_read_info stops before the image data, so no row is decoded.
  out = {png_get_image_width(png, info), png_get_image_height(png, info)};
  return true;
}

std::optional<PixelSize> pngSize(std::string_view data) {
  PngSource src{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PixelSize size;
  const bool ok = info != nullptr && pngInfo(png, info, src, size);
  // When the info struct could not be created, a null pointer is passed in place of its address.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  return size;
}

struct TiffSource {
  std::string_view data;
  toff_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  // Zero bytes tells libtiff the data has ended; a non-positive size is treated the same way.
  if (size <= 0 || s->pos >= s->data.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  // The new position is the base plus the offset: for example, at 10 with SEEK_CUR and an offset
  // of 6 it becomes 16; SEEK_SET counts from 0.
  const toff_t base = whence == SEEK_CUR ? s->pos : (whence == SEEK_END ? s->data.size() : 0);
  s->pos = base + off;
  return s->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Returning 0 reports that mapping is unavailable, so libtiff reads everything through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// A nonzero return marks the message as handled, so libtiff does not also pass it to its global
// handlers.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The first directory, opened as the decoder opens it (no mapping, the same allocation bound).
std::optional<PixelSize> tiffSize(std::string_view data) {
  TiffSource src{data};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return std::nullopt;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffQuiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 4 * sablekit::pipeline::kMaxPixels);
  // "m" turns off memory mapping; the file name is only what libtiff's messages would show.
  TIFF* tif = TIFFClientOpenExt("page.tif", "rm", &src, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                tiffMap, tiffUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  // Both tags are required; without either, the result is nullopt, but the file is still closed
  // first.
  const bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1;
  PixelSize size{w, h};
  if (ok && TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    size.tileWidth = tw;
    size.tileHeight = th;
    // The bytes of one decoded tile, which OversizedPieces compares with the whole image.
    size.pieceBytes = TIFFTileSize64(tif);
  } else if (ok) {
    size.pieceBytes = TIFFStripSize64(tif);
  }
  TIFFClose(tif);
  if (!ok) return std::nullopt;
  return size;
}

// Reads n bytes little-endian from at: 28 00 00 00 gives 40. The caller must have checked that at
// + n is within d.
std::uint32_t le(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// The BMP decoder's own header rules: the core header's 16-bit sizes, the others' signed 32-bit
// ones (a negative height: rows top down); the header must be there whole.
std::optional<PixelSize> bmpSize(std::string_view d) {
  // 14 bytes of file header plus the 4-byte field holding the size of the info header.
  if (d.size() < 18) return std::nullopt;
  const std::uint64_t header = le(d, 14, 4);
  // The size counts its own field; d.size() is at least 18 here, so d.size() - 14 cannot
  // underflow.
  if (header < 12 || d.size() - 14 < header) return std::nullopt;
  if (header == 12) return PixelSize{le(d, 18, 2), le(d, 20, 2)};
  if (header < 40) return std::nullopt;
  // The cast to int32 restores the sign: 0xFFFFFF9C becomes -100 and the height 100; widening to
  // int64 first keeps -INT32_MIN from overflowing.
  const std::int64_t height = static_cast<std::int32_t>(le(d, 22, 4));
  // A negative width survives this cast and is rejected by DecoderHeaderSize.
  return PixelSize{static_cast<std::int32_t>(le(d, 18, 4)), height < 0 ? -height : height};
}

}  // namespace

std::optional<std::string> OversizedPieces(const PixelSize& size) {
  // Within the decoders' bound on sides these products cannot overflow.
  if (size.width <= 0 || size.height <= 0 || size.width > sablekit::pipeline::kMaxSide ||
      size.height > sablekit::pipeline::kMaxSide) {
    return std::nullopt;
  }
  // For example, 100 x 100 gives 10000 pixels, so a piece may hold up to 80000 bytes plus
  // kPieceAllowance.
  const auto pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  if (size.pieceBytes <= 8 * pixels + kPieceAllowance) return std::nullopt;
  const std::string image = std::to_string(size.width) + " x " + std::to_string(size.height) + " image";
  // Only the tiled branch of tiffSize sets tileWidth, which chooses between the two messages.
  if (size.tileWidth > 0) {
    return "tiff: tiles of " + std::to_string(size.tileWidth) + " x " + std::to_string(size.tileHeight) +
           " pixels (" + std::to_string(size.pieceBytes) + " bytes each) are far larger than the " + image;
  }
  return "tiff: strips of " + std::to_string(size.pieceBytes) + " bytes each are far larger than the " + image;
}

// Returns nullopt for an unrecognised or unreadable header, in which case barcodes applies neither
// bound.
std::optional<PixelSize> DecoderHeaderSize(std::string_view image) {
  using namespace std::string_view_literals;
  // Chosen by the same first bytes as the decoders.
  std::optional<PixelSize> size;
  if (image.starts_with("\xFF\xD8\xFF"sv)) {
    size = jpegSize(image);
  } else if (image.starts_with("\x89PNG\r\n\x1A\n"sv)) {
    size = pngSize(image);
  } else if (image.starts_with("II*\0"sv) || image.starts_with("MM\0*"sv) || image.starts_with("II+\0"sv) ||
             image.starts_with("MM\0+"sv)) {
    // The classic TIFF byte orders and their BigTIFF forms.
    size = tiffSize(image);
  } else if (image.starts_with("BM"sv)) {
    size = bmpSize(image);
  }
  // Rejecting a zero height also keeps the division by the height in barcodes defined.
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  return size;
}

}  // namespace quillpost::pdf
