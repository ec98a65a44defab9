// The page makers' encoders. Test fixtures: failures abort with a message rather than return.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "testing/pages/pages.h"

namespace qp_testing::pages {

namespace {

using sablekit::pipeline::Bounds;

[[noreturn]] void die(const std::string& why) { throw std::runtime_error("page makers: " + why); }

// Grey pixels of any image (colour by its luminance).
std::vector<std::uint8_t> greyPixels(const Image& img) {
  const Rect& r = Bounds(img);
  std::vector<std::uint8_t> out(static_cast<size_t>(r.Width()) * r.Height());
  if (auto* g = std::get_if<Gray>(&img)) {
    for (int y = 0; y < r.Height(); y++)
      std::copy_n(g->Row(r.y0 + y), r.Width(), &out[static_cast<size_t>(y) * r.Width()]);
    return out;
  }
  RGBA m = sablekit::pipeline::toRGBA(img);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] =
        static_cast<std::uint8_t>((m.pix[4 * i] * 299 + m.pix[4 * i + 1] * 587 + m.pix[4 * i + 2] * 114 + 500) / 1000);
  }
  return out;
}

bool isGrey(const Image& img) { return std::holds_alternative<Gray>(img); }

void putU16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 255));
  s.push_back(static_cast<char>((v >> 8) & 255));
}
void putU32(std::string& s, std::uint32_t v) {
  putU16(s, v & 0xFFFF);
  putU16(s, v >> 16);
}

// ---- PNG ----

struct PngSink {
  std::string out;
  std::string error;
};

void pngWrite(png_structp png, png_bytep data, size_t len) {
  static_cast<PngSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), len);
}
void pngFlush(png_structp) {}
void pngError(png_structp png, png_const_charp msg) {
  static_cast<PngSink*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}

bool writePNG(png_structp png, png_infop info, PngSink& sink, int w, int h, int depth, int type, bool interlace,
              std::vector<png_color>& palette, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, w, h, depth, type, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);  // rows hold little-endian 16-bit samples
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

// ---- TIFF ----

struct TiffSink {
  std::string data;
  toff_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  size_t k = s->pos >= s->data.size() ? 0 : std::min<size_t>(n, s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (s->pos + n > s->data.size()) s->data.resize(s->pos + n);
  std::memcpy(s->data.data() + s->pos, buf, n);
  s->pos += n;
  return n;
}
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  s->pos = (whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0) + off;
  return s->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffSink*>(h)->data.size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

void writeTiffPage(TIFF* tif, const Image& img, const TiffOptions& o) {
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  uint16_t compression = COMPRESSION_NONE;
  switch (o.compression) {
    case TiffCompression::kNone:
      compression = COMPRESSION_NONE;
      break;
    case TiffCompression::kLZW:
      compression = COMPRESSION_LZW;
      break;
    case TiffCompression::kDeflate:
      compression = COMPRESSION_ADOBE_DEFLATE;
      break;
    case TiffCompression::kPackBits:
      compression = COMPRESSION_PACKBITS;
      break;
    case TiffCompression::kJPEG:
      compression = COMPRESSION_JPEG;
      break;
    case TiffCompression::kG3:
      compression = COMPRESSION_CCITTFAX3;
      break;
    case TiffCompression::kG4:
      compression = COMPRESSION_CCITTFAX4;
      break;
  }
  const bool bilevel = o.bilevel || compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  std::vector<std::uint8_t> rowBuf;
  if (bilevel) {
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    std::vector<std::uint8_t> grey = greyPixels(img);
    rowBuf.resize((w + 7) / 8);
    for (int y = 0; y < h; y++) {
      std::fill(rowBuf.begin(), rowBuf.end(), 0);
      for (int x = 0; x < w; x++) {
        if (grey[static_cast<size_t>(y) * w + x] < 128) rowBuf[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
      if (TIFFWriteScanline(tif, rowBuf.data(), y, 0) < 0) die("tiff scanline");
    }
  } else {
    const bool grey = isGrey(img);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    if (compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    std::vector<std::uint8_t> pix;
    if (grey) {
      pix = greyPixels(img);
    } else {
      RGBA m = sablekit::pipeline::toRGBA(img);
      pix.resize(static_cast<size_t>(w) * h * 3);
      for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) std::copy_n(&m.pix[4 * i], 3, &pix[3 * i]);
    }
    const size_t rowBytes = static_cast<size_t>(w) * (grey ? 1 : 3);
    for (int y = 0; y < h; y++) {
      if (TIFFWriteScanline(tif, pix.data() + y * rowBytes, y, 0) < 0) die("tiff scanline");
    }
  }
  if (!TIFFWriteDirectory(tif)) die("tiff directory");
}

// ---- BMP ----

// Palette indices and the palette for a paletted BMP: grey images get evenly spaced grey levels,
// colour images their distinct colours (at most 2^bits of them).
void paletteOf(const Image& img, int bits, std::vector<std::uint8_t>& idx, std::vector<Color>& pal) {
  const Rect& r = Bounds(img);
  const size_t n = static_cast<size_t>(r.Width()) * r.Height();
  const int levels = 1 << bits;
  idx.resize(n);
  if (isGrey(img)) {
    std::vector<std::uint8_t> g = greyPixels(img);
    for (int i = 0; i < levels; i++) {
      auto v = static_cast<std::uint8_t>(i * 255 / (levels - 1));
      pal.push_back({v, v, v});
    }
    for (size_t i = 0; i < n; i++) idx[i] = static_cast<std::uint8_t>((g[i] * (levels - 1) + 127) / 255);
    return;
  }
  RGBA m = sablekit::pipeline::toRGBA(img);
  std::map<std::uint32_t, int> seen;
  for (size_t i = 0; i < n; i++) {
    std::uint32_t key = m.pix[4 * i] << 16 | m.pix[4 * i + 1] << 8 | m.pix[4 * i + 2];
    auto [it, added] = seen.emplace(key, static_cast<int>(pal.size()));
    if (added) {
      if (static_cast<int>(pal.size()) == levels) die("too many colours for a paletted BMP");
      pal.push_back({m.pix[4 * i], m.pix[4 * i + 1], m.pix[4 * i + 2]});
    }
    idx[i] = static_cast<std::uint8_t>(it->second);
  }
}

// RLE8 or RLE4 runs of one row (encoded runs only), then the end-of-line marker.
void rleRow(std::string& s, const std::uint8_t* row, int w, bool rle4) {
  int x = 0;
  while (x < w) {
    int run = 1;
    const int max = 255;
    if (rle4) {
      // Runs alternate two indices; keep it simple: runs of one index.
      while (x + run < w && run < max && row[x + run] == row[x]) run++;
      s.push_back(static_cast<char>(run));
      s.push_back(static_cast<char>(row[x] << 4 | row[x]));
    } else {
      while (x + run < w && run < max && row[x + run] == row[x]) run++;
      s.push_back(static_cast<char>(run));
      s.push_back(static_cast<char>(row[x]));
    }
    x += run;
  }
  s.push_back(0);
  s.push_back(0);
}

}  // namespace

std::string ToJPEG(const Image& img, int quality, JpegSampling sampling) {
  tjhandle h = tjInitCompress();
  const Rect& r = Bounds(img);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc;
  if (auto* g = std::get_if<Gray>(&img)) {
    rc = tjCompress2(h, g->pix.data(), r.Width(), g->stride, r.Height(), TJPF_GRAY, &buf, &size, TJSAMP_GRAY, quality,
                     0);
  } else {
    RGBA m = sablekit::pipeline::toRGBA(img);
    int samp = TJSAMP_420;
    switch (sampling) {
      case JpegSampling::k444:
        samp = TJSAMP_444;
        break;
      case JpegSampling::k422:
        samp = TJSAMP_422;
        break;
      case JpegSampling::k420:
        samp = TJSAMP_420;
        break;
      case JpegSampling::k440:
        samp = TJSAMP_440;
        break;
      case JpegSampling::k411:
        samp = TJSAMP_411;
        break;
    }
    rc = tjCompress2(h, m.pix.data(), r.Width(), m.stride, r.Height(), TJPF_RGBX, &buf, &size, samp, quality, 0);
  }
  if (rc != 0) die(std::string("jpeg: ") + tjGetErrorStr2(h));
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

std::string ToPNG(const Image& img, const PngOptions& o) {
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  const bool grey = isGrey(img) && !o.palette;
  int type = o.palette ? PNG_COLOR_TYPE_PALETTE
             : grey    ? PNG_COLOR_TYPE_GRAY
             : o.alpha ? PNG_COLOR_TYPE_RGBA
                       : PNG_COLOR_TYPE_RGB;
  const int channels = type == PNG_COLOR_TYPE_RGBA ? 4 : type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  const int depth = o.palette ? 8 : o.bitDepth;
  // Rows packed the way libpng wants them at this depth.
  const size_t rowBytes = (static_cast<size_t>(w) * channels * depth + 7) / 8;
  std::vector<std::uint8_t> data(rowBytes * h, 0);
  std::vector<png_color> palette;
  if (o.palette) {
    std::vector<std::uint8_t> idx;
    std::vector<Color> pal;
    paletteOf(img, 8, idx, pal);
    for (const Color& c : pal) palette.push_back({c.r, c.g, c.b});
    data = idx;
  } else if (grey) {
    std::vector<std::uint8_t> g = greyPixels(img);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        std::uint8_t v = g[static_cast<size_t>(y) * w + x];
        std::uint8_t* row = &data[y * rowBytes];
        if (depth == 16) {
          row[2 * x] = v;
          row[2 * x + 1] = v;  // v × 257
        } else if (depth == 8) {
          row[x] = v;
        } else {
          unsigned q = v >> (8 - depth);
          int bit = x * depth;
          row[bit / 8] |= static_cast<std::uint8_t>(q << (8 - depth - bit % 8));
        }
      }
    }
  } else {
    RGBA m = sablekit::pipeline::toRGBA(img);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) {
      for (int c = 0; c < channels; c++) {
        std::uint8_t v = m.pix[4 * i + c];
        if (channels == 4 && c < 3 && m.pix[4 * i + 3] != 0) {  // back to straight alpha
          v = static_cast<std::uint8_t>(std::min(255, (v * 255 + m.pix[4 * i + 3] / 2) / m.pix[4 * i + 3]));
        }
        if (depth == 16) {
          data[(i * channels + c) * 2] = v;
          data[(i * channels + c) * 2 + 1] = v;
        } else {
          data[i * channels + c] = v;
        }
      }
    }
  }
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; y++) rows[y] = &data[y * rowBytes];
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = writePNG(png, info, sink, w, h, depth, type, o.interlace, palette, rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) die("png: " + sink.error);
  return sink.out;
}

std::string ToTIFF(const Image& img, const TiffOptions& o) {
  TiffSink sink;
  TIFF* tif =
      TIFFClientOpen("page.tif", "wm", &sink, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap);
  if (tif == nullptr) die("tiff open");
  writeTiffPage(tif, img, o);
  if (o.secondPage != nullptr) writeTiffPage(tif, *o.secondPage, o);
  TIFFClose(tif);
  return sink.data;
}

std::string ToBMP(const Image& img, const BmpOptions& o) {
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  const bool paletted = o.bits <= 8;
  std::vector<std::uint8_t> idx;
  std::vector<Color> pal;
  if (paletted) paletteOf(img, o.bits, idx, pal);
  RGBA m;
  if (!paletted) m = sablekit::pipeline::toRGBA(img);

  // Pixel rows, bottom first unless top-down.
  std::string pixels;
  const size_t rowBytes = (static_cast<size_t>(w) * o.bits + 31) / 32 * 4;
  for (int i = 0; i < h; i++) {
    const int y = o.topDown ? i : h - 1 - i;
    if (paletted && o.rle) {
      rleRow(pixels, &idx[static_cast<size_t>(y) * w], w, o.bits == 4);
      continue;
    }
    std::string row(rowBytes, '\0');
    for (int x = 0; x < w; x++) {
      if (paletted) {
        std::uint8_t v = idx[static_cast<size_t>(y) * w + x];
        int bit = x * o.bits;
        row[bit / 8] = static_cast<char>(row[bit / 8] | v << (8 - o.bits - bit % 8));
        continue;
      }
      const std::uint8_t* p = m.At(x, y);
      if (o.bits == 16) {
        unsigned v = o.bitFields ? ((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3)
                                 : ((p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3);
        row[2 * x] = static_cast<char>(v & 255);
        row[2 * x + 1] = static_cast<char>(v >> 8);
      } else {
        const int bpp = o.bits / 8;
        row[bpp * x] = static_cast<char>(p[2]);
        row[bpp * x + 1] = static_cast<char>(p[1]);
        row[bpp * x + 2] = static_cast<char>(p[0]);
        if (bpp == 4) row[bpp * x + 3] = static_cast<char>(o.bitFields ? p[3] : 0);
      }
    }
    pixels += row;
  }
  if (paletted && o.rle) {
    pixels.push_back(0);
    pixels.push_back(1);
  }

  std::string header;
  std::string palette;
  for (const Color& c : pal) {
    palette.push_back(static_cast<char>(c.b));
    palette.push_back(static_cast<char>(c.g));
    palette.push_back(static_cast<char>(c.r));
    if (!o.coreHeader) palette.push_back('\0');
  }
  if (o.coreHeader) {
    putU32(header, 12);
    putU16(header, w);
    putU16(header, h);
    putU16(header, 1);
    putU16(header, o.bits);
  } else {
    const bool v5 = o.bitFields;
    putU32(header, v5 ? 124 : 40);
    putU32(header, w);
    putU32(header, o.topDown ? static_cast<std::uint32_t>(-h) : h);
    putU16(header, 1);
    putU16(header, o.bits);
    std::uint32_t compression = o.rle ? (o.bits == 8 ? 1 : 2) : o.bitFields ? 3 : 0;
    putU32(header, compression);
    putU32(header, static_cast<std::uint32_t>(pixels.size()));
    putU32(header, 11811);  // 300 dpi in pixels per metre
    putU32(header, 11811);
    putU32(header, static_cast<std::uint32_t>(pal.size()));
    putU32(header, 0);
    if (v5) {
      if (o.bits == 16) {
        putU32(header, 0xF800), putU32(header, 0x07E0), putU32(header, 0x001F), putU32(header, 0);
      } else {
        putU32(header, 0x00FF0000), putU32(header, 0x0000FF00), putU32(header, 0x000000FF), putU32(header, 0xFF000000);
      }
      header.append(124 - header.size(), '\0');
    }
  }
  std::string file = "BM";
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + header.size() + palette.size());
  putU32(file, static_cast<std::uint32_t>(offset + pixels.size()));
  putU32(file, 0);
  putU32(file, offset);
  return file + header + palette + pixels;
}

std::vector<Encoded> InEveryFormat(const Image& img) {
  return {{"jpeg", ToJPEG(img)},
          {"png", ToPNG(img)},
          {"bmp", ToBMP(img)},
          {"tiff", ToTIFF(img, {.compression = TiffCompression::kLZW})}};
}

}  // namespace qp_testing::pages
