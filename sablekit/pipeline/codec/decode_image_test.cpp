#include "sablekit/pipeline/codec/decode_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testing/pages/pages.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

// A small odd-sized picture with a handful of flat areas, so that lossless formats must give the
// pixels back exactly and palettes stay small.
Image sample(bool color) {
  Image img = color ? pages::ColorCanvas(97, 61) : pages::GrayCanvas(97, 61);
  pages::FillRect(img, {5, 5, 40, 20}, pages::kBlack);
  pages::FillRect(img, {50, 10, 90, 50}, color ? pages::Color{200, 30, 40} : pages::Color{128, 128, 128});
  pages::FillRect(img, {10, 30, 30, 58}, color ? pages::Color{20, 160, 60} : pages::Color{64, 64, 64});
  pages::FillRect(img, {0, 60, 97, 61}, pages::kBlack);  // last row: catches bottom-up mistakes
  return img;
}

Bytes pixels(const Image& img) { return toRGBA(img).pix; }

// Largest difference of any channel between two images of the same size.
int maxDiff(const Image& a, const Image& b) {
  auto pa = pixels(a), pb = pixels(b);
  EXPECT_EQ(pa.size(), pb.size());
  int d = 0;
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); i++) d = std::max(d, std::abs(pa[i] - pb[i]));
  return d;
}

Image mustDecode(const std::string& data) {
  auto img = DecodeImage(data);
  EXPECT_TRUE(img.has_value()) << img.error().Message();
  return img ? std::move(*img) : Image{};
}

enum class Kind { kGray, kYCbCr, kRGBA };  // the order of Image's alternatives
Kind kindOf(const Image& img) { return static_cast<Kind>(img.index()); }

struct LosslessCase {
  const char* name;
  bool color;
  std::string (*encode)(const Image&);
  Kind kind;
};

TEST(DecodeImage, LosslessVariantsGiveThePixelsBack) {
  const LosslessCase cases[] = {
      {"png grey 8", false, [](const Image& i) { return pages::ToPNG(i); }, Kind::kGray},
      {"png grey 16", false, [](const Image& i) { return pages::ToPNG(i, {.bitDepth = 16}); }, Kind::kGray},
      {"png grey interlaced", false, [](const Image& i) { return pages::ToPNG(i, {.interlace = true}); }, Kind::kGray},
      {"png rgb", true, [](const Image& i) { return pages::ToPNG(i); }, Kind::kRGBA},
      {"png rgb 16", true, [](const Image& i) { return pages::ToPNG(i, {.bitDepth = 16}); }, Kind::kRGBA},
      {"png rgba", true, [](const Image& i) { return pages::ToPNG(i, {.alpha = true}); }, Kind::kRGBA},
      {"png palette", true, [](const Image& i) { return pages::ToPNG(i, {.palette = true}); }, Kind::kRGBA},
      {"bmp 8 grey", false, [](const Image& i) { return pages::ToBMP(i, {.bits = 8}); }, Kind::kGray},
      {"bmp 8 colour", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 8}); }, Kind::kRGBA},
      {"bmp 4 colour", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 4}); }, Kind::kRGBA},
      {"bmp 8 rle", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 8, .rle = true}); }, Kind::kRGBA},
      {"bmp 4 rle", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 4, .rle = true}); }, Kind::kRGBA},
      {"bmp 8 core header", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 8, .coreHeader = true}); },
       Kind::kRGBA},
      {"bmp 24", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 24}); }, Kind::kRGBA},
      {"bmp 24 top-down", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 24, .topDown = true}); },
       Kind::kRGBA},
      {"bmp 32", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 32}); }, Kind::kRGBA},
      {"bmp 32 bit fields", true, [](const Image& i) { return pages::ToBMP(i, {.bits = 32, .bitFields = true}); },
       Kind::kRGBA},
      {"tiff grey", false, [](const Image& i) { return pages::ToTIFF(i); }, Kind::kGray},
      {"tiff grey lzw", false,
       [](const Image& i) { return pages::ToTIFF(i, {.compression = pages::TiffCompression::kLZW}); }, Kind::kGray},
      {"tiff rgb deflate", true,
       [](const Image& i) { return pages::ToTIFF(i, {.compression = pages::TiffCompression::kDeflate}); }, Kind::kRGBA},
      {"tiff rgb packbits", true,
       [](const Image& i) { return pages::ToTIFF(i, {.compression = pages::TiffCompression::kPackBits}); },
       Kind::kRGBA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image want = sample(c.color);
    Image got = mustDecode(c.encode(want));
    EXPECT_EQ(kindOf(got), c.kind);
    EXPECT_EQ(Bounds(got), (Rect{0, 0, 97, 61}));
    EXPECT_EQ(maxDiff(got, want), 0);
  }
}

TEST(DecodeImage, ReducedDepthsKeepTheirLevels) {
  // Grey levels a 1, 2 or 4-bit encoder can hold come back exactly, scaled to 0..255.
  Image img = pages::GrayCanvas(33, 9);
  pages::FillRect(img, {0, 0, 11, 9}, pages::kBlack);
  pages::FillRect(img, {11, 0, 22, 9}, {255, 255, 255});
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"png 1 bit", pages::ToPNG(img, {.bitDepth = 1})},
      {"png 2 bit", pages::ToPNG(img, {.bitDepth = 2})},
      {"png 4 bit", pages::ToPNG(img, {.bitDepth = 4})},
      {"bmp 1 bit", pages::ToBMP(img, {.bits = 1})},
      {"bmp 4 bit", pages::ToBMP(img, {.bits = 4})},
      {"bmp 4 bit rle", pages::ToBMP(img, {.bits = 4, .rle = true})},
      {"tiff bilevel", pages::ToTIFF(img, {.bilevel = true})},
      {"tiff g3", pages::ToTIFF(img, {.compression = pages::TiffCompression::kG3})},
      {"tiff g4", pages::ToTIFF(img, {.compression = pages::TiffCompression::kG4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image got = mustDecode(c.data);
    ASSERT_EQ(kindOf(got), Kind::kGray);
    EXPECT_EQ(maxDiff(got, img), 0);
  }
}

TEST(DecodeImage, SixteenBitColourFields) {
  // 5-5-5 and 5-6-5 lose the low bits: compare with the reduced colours scaled back up.
  Image img = sample(true);
  for (bool fields : {false, true}) {
    SCOPED_TRACE(fields ? "5-6-5" : "5-5-5");
    Image got = mustDecode(pages::ToBMP(img, {.bits = 16, .bitFields = fields}));
    EXPECT_LE(maxDiff(got, img), 8);
  }
}

TEST(DecodeImage, JpegKeepsPlanesAndGrey) {
  Image grey = pages::TextPage({.dpi = 100});
  Image got = mustDecode(pages::ToJPEG(grey, 95));
  EXPECT_EQ(kindOf(got), Kind::kGray);
  EXPECT_EQ(Bounds(got), Bounds(grey));
  EXPECT_LE(maxDiff(got, grey), 64);

  Image colour = sample(true);
  struct Case {
    pages::JpegSampling sampling;
    Subsample want;
  } cases[] = {{pages::JpegSampling::k420, Subsample::k420},
               {pages::JpegSampling::k422, Subsample::k422},
               {pages::JpegSampling::k444, Subsample::k444},
               {pages::JpegSampling::k440, Subsample::k440},
               {pages::JpegSampling::k411, Subsample::k411}};
  for (const auto& c : cases) {
    Image img = mustDecode(pages::ToJPEG(colour, 95, c.sampling));
    ASSERT_EQ(kindOf(img), Kind::kYCbCr);
    EXPECT_EQ(std::get<YCbCr>(img).ratio, c.want);
    EXPECT_EQ(Bounds(img), (Rect{0, 0, 97, 61}));
    // Far from the edges of the flat areas the colours come back closely.
    RGBA px = toRGBA(img);
    const std::uint8_t* red = px.At(70, 30);
    EXPECT_NEAR(red[0], 200, 6);
    EXPECT_NEAR(red[1], 30, 6);
    EXPECT_NEAR(red[2], 40, 6);
  }
}

TEST(DecodeImage, TiffGivesTheFirstPage) {
  Image first = sample(false);
  Image second = pages::GrayCanvas(20, 20, 0);
  Image got = mustDecode(pages::ToTIFF(first, {.secondPage = &second}));
  EXPECT_EQ(maxDiff(got, first), 0);

  Image jpegTiff = mustDecode(pages::ToTIFF(sample(true), {.compression = pages::TiffCompression::kJPEG}));
  EXPECT_EQ(Bounds(jpegTiff), (Rect{0, 0, 97, 61}));
  EXPECT_LE(maxDiff(jpegTiff, sample(true)), 90);
}

// --- rejects ---

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header claims w × h and has no image data.
std::string pngClaiming(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  auto crc = [](const std::string& chunk) {
    return be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + crc(ihdr) + be32(0) + "IDAT" + crc("IDAT");
}

// A baseline JPEG header whose frame claims w × h.
std::string jpegClaiming(unsigned w, unsigned h) {
  std::string good = pages::ToJPEG(pages::GrayCanvas(8, 8), 90);
  size_t sof = good.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  good[sof + 5] = static_cast<char>(h >> 8);
  good[sof + 6] = static_cast<char>(h);
  good[sof + 7] = static_cast<char>(w >> 8);
  good[sof + 8] = static_cast<char>(w);
  return good;
}

std::string bmpClaiming(std::int32_t w, std::int32_t h, int bits) {
  std::string bmp = pages::ToBMP(pages::GrayCanvas(4, 4), {.bits = 24});
  auto put = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(18, static_cast<std::uint32_t>(w));
  put(22, static_cast<std::uint32_t>(h));
  bmp[28] = static_cast<char>(bits);
  return bmp;
}

std::string tiffClaiming(std::uint32_t w, std::uint32_t h) {
  std::string tif = pages::ToTIFF(pages::GrayCanvas(4, 4));
  // Patch the width and length entries of the first directory (little-endian, LONG or SHORT).
  std::uint32_t ifd = static_cast<std::uint8_t>(tif[4]) | static_cast<std::uint8_t>(tif[5]) << 8 |
                      static_cast<std::uint8_t>(tif[6]) << 16 | static_cast<std::uint8_t>(tif[7]) << 24;
  unsigned count = static_cast<std::uint8_t>(tif[ifd]) | static_cast<std::uint8_t>(tif[ifd + 1]) << 8;
  for (unsigned i = 0; i < count; i++) {
    size_t e = ifd + 2 + 12 * i;
    unsigned tag = static_cast<std::uint8_t>(tif[e]) | static_cast<std::uint8_t>(tif[e + 1]) << 8;
    if (tag != 256 && tag != 257) continue;
    std::uint32_t v = tag == 256 ? w : h;
    tif[e + 2] = 4, tif[e + 3] = 0;  // type LONG
    for (int k = 0; k < 4; k++) tif[e + 8 + k] = static_cast<char>(v >> (8 * k));
  }
  return tif;
}

// An RLE8 BMP of w × h whose pixel stream is `stream` (the header of a real file, the stream ours).
std::string rleBmp(std::int32_t w, std::int32_t h, const std::string& stream) {
  std::string bmp = pages::ToBMP(pages::GrayCanvas(4, 4), {.bits = 8, .rle = true});
  const std::uint32_t pixelsAt = static_cast<std::uint8_t>(bmp[10]) | static_cast<std::uint8_t>(bmp[11]) << 8 |
                                 static_cast<std::uint8_t>(bmp[12]) << 16 | static_cast<std::uint8_t>(bmp[13]) << 24;
  bmp.resize(pixelsAt);
  for (int i = 0; i < 4; i++) {
    bmp[18 + i] = static_cast<char>(static_cast<std::uint32_t>(w) >> (8 * i));
    bmp[22 + i] = static_cast<char>(static_cast<std::uint32_t>(h) >> (8 * i));
  }
  return bmp + stream;
}

TEST(DecodeImage, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the error's beginning
  } cases[] = {
      {"empty", "", "image: unknown format"},
      {"text", "hello, world", "image: unknown format"},
      {"gif", "GIF89a....", "image: unknown format"},
      {"png too large", pngClaiming(100000, 100000), "png: image too large: 100000x100000 pixels"},
      {"png no data", pngClaiming(100, 100), "png: "},
      {"jpeg too large", jpegClaiming(60000, 60000), "jpeg: image too large: 60000x60000 pixels"},
      {"jpeg no size", jpegClaiming(0, 0), "jpeg: "},
      {"bmp too large", bmpClaiming(100000, 100000, 24), "bmp: image too large"},
      {"bmp negative width", bmpClaiming(-5, 10, 24), "bmp: invalid image size -5x10"},
      {"bmp data missing", bmpClaiming(1000, 1000, 24), "bmp: unexpected end of data"},
      {"bmp odd depth", bmpClaiming(4, 4, 7), "bmp: unsupported bit depth 7"},
      {"bmp header only", "BM\x10\0\0\0", "bmp: unexpected end of data"},
      // A few bytes must not cost gigabytes: no side may pass JPEG's own limit.
      {"bmp one pixel wide, 80 million high", rleBmp(1, 80'000'000, std::string("\0\1", 2)),
       "bmp: image too large: 1x80000000 pixels (limit 65500 pixels a side)"},
      {"bmp a side too long", bmpClaiming(65501, 2, 24), "bmp: image too large: 65501x2"},
      {"png a side too long", pngClaiming(1, 65501), "png: image too large: 1x65501"},
      {"tiff a side too long", tiffClaiming(65501, 1), "tiff: image too large: 65501x1"},
      // RLE data that leaves its row: runs, literals and moves.
      {"rle run past the row", rleBmp(16, 2, std::string("\x10\x07\x01\x07\0\1", 6)), "bmp: RLE data past the end"},
      {"rle literal past the row", rleBmp(4, 2, std::string("\0\x06\1\2\3\4\5\6\0\1", 10)),
       "bmp: RLE data past the end"},
      {"rle move past the row", rleBmp(4, 2, std::string("\0\x02\x05\0\0\1", 6)), "bmp: RLE data past the end"},
      {"tiff too large", tiffClaiming(100000, 100000), "tiff: image too large"},
      {"tiff header only", std::string("II*\0\x08\0\0\0", 8), "tiff: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodeImage(c.data);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message().substr(0, c.want.size()), c.want) << img.error().Message();
  }
}

TEST(DecodeImage, RleColumnsCannotOverflow) {
  // 8.5 million runs of 255 pixels on one row: a column counted in 32 bits passes 2^31 and the
  // next write lands before the buffer. The file (17 MB) is made here, not stored.
  std::string stream;
  constexpr std::size_t kRuns = 8'500'000;
  stream.reserve(2 * kRuns + 2);
  for (std::size_t i = 0; i < kRuns; i++) stream.append("\xFF\x07", 2);
  stream.append("\0\1", 2);
  auto img = DecodeImage(rleBmp(16, 1, stream));
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "bmp: RLE data past the end of row 0");
}

TEST(DecodeImage, JpegWithoutItsEndMarkerIsWhole) {
  // Scanners often leave out the end marker: the page is whole and is read as it is. Cutting into
  // the last scan's data is still an error.
  struct Case {
    const char* name;
    std::string jpeg;
  } cases[] = {
      {"grey", pages::ToJPEG(pages::TextPage({.dpi = 40}))},
      {"colour 4:2:0", pages::ToJPEG(pages::TextPage({.dpi = 40, .color = true}))},
      {"colour 4:4:4", pages::ToJPEG(pages::TextPage({.dpi = 40, .color = true}), 90, pages::JpegSampling::k444)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.jpeg.ends_with("\xFF\xD9"));
    const Image whole = mustDecode(c.jpeg);
    for (std::size_t cut : {1, 2}) {
      auto img = DecodeImage(c.jpeg.substr(0, c.jpeg.size() - cut));
      ASSERT_TRUE(img.has_value()) << "cut " << cut << ": " << img.error().Message();
      EXPECT_EQ(kindOf(*img), kindOf(whole));
      EXPECT_EQ(maxDiff(*img, whole), 0) << "cut " << cut;
    }
    auto damaged = DecodeImage(c.jpeg.substr(0, c.jpeg.size() - 40));
    EXPECT_FALSE(damaged.has_value());
  }
}

TEST(DecodeImage, ABadFileDoesNotSpoilTheNext) {
  // Each thread keeps its codec; a file that fails half-way must not leave it unusable.
  const std::string good = pages::ToJPEG(sample(true));
  for (const std::string& bad : {jpegClaiming(0, 0), good.substr(0, 40), good.substr(0, good.size() / 2)}) {
    EXPECT_FALSE(DecodeImage(bad).has_value());
    auto img = DecodeImage(good);
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(Bounds(*img), (Rect{0, 0, 97, 61}));
  }
}

TEST(DecodeImage, TruncatedFilesAreErrors) {
  Image page = pages::TextPage({.dpi = 50, .color = true});
  std::vector<pages::Encoded> cases = pages::InEveryFormat(page);
  cases.push_back({"tiff g4", pages::ToTIFF(page, {.compression = pages::TiffCompression::kG4})});
  cases.push_back({"bmp rle8", pages::ToBMP(pages::TextPage({.dpi = 50}), {.bits = 8, .rle = true})});
  for (const auto& c : cases) {
    for (double keep : {0.1, 0.5, 0.9}) {
      SCOPED_TRACE(std::string(c.format) + " cut at " + std::to_string(keep));
      auto img = DecodeImage(c.data.substr(0, static_cast<size_t>(c.data.size() * keep)));
      EXPECT_FALSE(img.has_value());
    }
  }
}

}  // namespace
}  // namespace sablekit::pipeline
