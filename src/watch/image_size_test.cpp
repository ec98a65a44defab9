#include "src/watch/image_size.h"

#include <gtest/gtest.h>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/pdf.h"
#include "src/watch/crafted_images_test.h"
#include "testing/pages/pages.h"
#include "testing/support/temp_dir.h"

namespace quillpost::watch {
namespace {

namespace pages = qp_testing::pages;
using namespace crafted;

TEST(ImageSize, FromTheHeaderOfEachFormat) {
  auto img = pages::GrayCanvas(321, 123);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"png", pages::ToPNG(img)},
      {"jpeg", pages::ToJPEG(img)},
      {"tiff", pages::ToTIFF(img)},
      {"bmp", pages::ToBMP(img)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = HeaderSize(c.data);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 321);
    EXPECT_EQ(size->height, 123);
    EXPECT_FALSE(HeaderSize(c.data.substr(0, 6))) << "a header cut short";
  }
  EXPECT_FALSE(HeaderSize("GIF89a......"));
}

// From a file, only its start is read; a TIFF whose directory follows megabytes of pixels is read
// there too.
TEST(ImageSize, FromAFilesStart) {
  qp_testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string data;
    std::int64_t width, height;
  } cases[] = {
      {"png", pages::ToPNG(pages::GrayCanvas(321, 123)), 321, 123},
      {"jpeg", pages::ToJPEG(pages::GrayCanvas(321, 123)), 321, 123},
      {"bmp", pages::ToBMP(pages::GrayCanvas(321, 123)), 321, 123},
      {"tiff, directory far behind", pages::ToTIFF(pages::GrayCanvas(1500, 1000, 7)), 1500, 1000},
      {"BigTIFF, directory far behind", GreyTiff({.big = true}, 1500, 1000), 1500, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = tmp / c.name;
    qp_testing::WriteFile(file, c.data);
    auto size = FileHeaderSize(file);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
  }
  const std::string tiff = cases[3].data;
  ASSERT_GT(static_cast<unsigned char>(tiff[7]) << 24 | static_cast<unsigned char>(tiff[6]) << 16 |
                static_cast<unsigned char>(tiff[5]) << 8 | static_cast<unsigned char>(tiff[4]),
            1 << 20)
      << "the directory is not where this case needs it";
  EXPECT_FALSE(FileHeaderSize(tmp / "missing"));
}

// Headers as the decoders read them: each file here decodes, and the reader states the size the
// decoder finds. The forms are those a reader can get wrong: repeated tags (the decoder takes the
// first), BigTIFF, every integer type of a TIFF size, the core BMP header with its 16-bit sizes,
// and JPEG segments whose length is below 2 (the decoder then skips only the length).
TEST(ImageSize, ReadsWhatTheDecoderReads) {
  const std::string pixels(64 * 48, '\x80');
  auto tiffWith = [&](TiffForm f, TiffEntry width, TiffEntry height, std::vector<TiffEntry> extra = {}) {
    auto entries = GreyEntries(f, width, height, pixels.size());
    entries.insert(entries.begin() + 2, extra.begin(), extra.end());
    return Tiff(f, entries, pixels);
  };
  const std::string jpeg = pages::ToJPEG(pages::GrayCanvas(64, 48));
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"BigTIFF", GreyTiff({.big = true}, 64, 48)},
      {"BigTIFF, big-endian", GreyTiff({.big = true, .little = false}, 64, 48)},
      {"classic TIFF, big-endian", GreyTiff({.little = false}, 64, 48)},
      {"repeated sizes", tiffWith({}, {256, kShort, 64}, {257, kShort, 48}, {{256, kLong, 9000}, {257, kLong, 9000}})},
      {"repeated sizes, BigTIFF",
       tiffWith({.big = true}, {256, kShort, 64}, {257, kShort, 48}, {{256, kLong, 9000}, {257, kLong, 9000}})},
      {"LONG8 width", tiffWith({}, {256, kLong8, 64}, {257, kLong, 48})},
      {"LONG8 width, big-endian", tiffWith({.little = false}, {256, kLong8, 64}, {257, kLong, 48})},
      {"LONG8 sizes, BigTIFF", tiffWith({.big = true}, {256, kLong8, 64}, {257, kSLong8, 48})},
      {"BYTE and SLONG sizes", tiffWith({}, {256, kByte, 64}, {257, kSLong, 48})},
      {"SBYTE and SSHORT sizes", tiffWith({}, {256, kSByte, 64}, {257, kSShort, 48})},
      {"core-header BMP", pages::ToBMP(pages::GrayCanvas(100, 100), {.bits = 8, .coreHeader = true})},
      {"core-header BMP, 1 bit", pages::ToBMP(pages::GrayCanvas(300, 70), {.bits = 1, .coreHeader = true})},
      {"top-down BMP", pages::ToBMP(pages::GrayCanvas(64, 48), {.bits = 24, .topDown = true})},
      {"APP0 of length 0", WithSegments(jpeg, std::string("\xFF\xE0\x00\x00", 4))},
      {"APP1 of length 1", WithSegments(jpeg, std::string("\xFF\xE1\x00\x01", 4))},
      {"comment of length 0", WithSegments(jpeg, std::string("\xFF\xFE\x00\x00", 4))},
      {"comment of length 1, then fill bytes", WithSegments(jpeg, std::string("\xFF\xFE\x00\x01\xFF\xFF", 6))},
      {"a restart marker and comments", WithSegments(jpeg, std::string("\xFF\xD3", 2) + Comment(1000) + Comment(7))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = sablekit::pipeline::DecodeImage(c.data);
    ASSERT_TRUE(decoded) << "the case is no image: " << decoded.error().Message();
    const auto& bounds = sablekit::pipeline::Bounds(*decoded);
    auto size = HeaderSize(c.data);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, bounds.Width());
    EXPECT_EQ(size->height, bounds.Height());
  }
}

// Headers that claim what no decoder finds, or that this reader leaves to the render child: no
// size, and never a read outside the data (the TIFFs of eight bytes whose directory offset wraps
// 32-bit arithmetic once crashed the agent).
TEST(ImageSize, StatesNoSizeItCannotVouchFor) {
  const std::string pixels(64 * 48, '\x80');
  auto tiffWith = [&](TiffForm f, TiffEntry width, TiffEntry height, std::vector<TiffEntry> extra = {}) {
    auto entries = GreyEntries(f, width, height, pixels.size());
    entries.insert(entries.begin() + 2, extra.begin(), extra.end());
    return Tiff(f, entries, pixels);
  };
  const std::string jpeg = pages::ToJPEG(pages::GrayCanvas(64, 48));
  std::string farFrame;
  while (farFrame.size() <= kHeaderScanBytes) farFrame += Comment(65000);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"directory at 2^32 - 2", std::string("II*\0\xFE\xFF\xFF\xFF", 8)},
      {"directory at 2^32 - 1", std::string("II*\0\xFF\xFF\xFF\xFF", 8)},
      {"directory at 2^32 - 2, big-endian", std::string("MM\0*\xFF\xFF\xFF\xFE", 8)},
      {"directory at 2^32 - 1, big-endian", std::string("MM\0*\xFF\xFF\xFF\xFF", 8)},
      {"directory at 2^32 - 4, a count of 2^16 - 1", std::string("II*\0\xFC\xFF\xFF\xFF", 8)},
      {"BigTIFF directory at 2^64 - 1", std::string("II+\0\x08\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16)},
      {"BigTIFF directory at 2^64 - 8", std::string("II+\0\x08\0\0\0\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16)},
      {"BigTIFF of a bad offset size", std::string("II+\0\x04\0\0\0\x10\0\0\0\0\0\0\0", 16)},
      {"a first width of two values", tiffWith({}, {256, kLong, 64, 2}, {257, kShort, 48}, {{256, kShort, 64}})},
      {"a width of LONG8 over 32 bits", tiffWith({}, {256, kLong8, std::uint64_t{1} << 32 | 64}, {257, kShort, 48})},
      {"a negative width", tiffWith({}, {256, kSShort, 0xFFC0}, {257, kShort, 48})},
      {"a width of a text type", tiffWith({}, {256, 2, 64}, {257, kShort, 48})},
      {"no height", Tiff({}, {{256, kShort, 64}}, pixels)},
      {"LONG8 width behind the end", tiffWith({}, {256, kLong8, 64}, {257, kShort, 48}).substr(0, 64 * 48 + 8 + 2 + 9 * 12 + 4)},
      {"frame header past the scan", WithSegments(jpeg, farFrame)},
      {"a scan before the frame", WithSegments(jpeg, std::string("\xFF\xDA\x00\x02", 4))},
      {"a second start of image", WithSegments(jpeg, std::string("\xFF\xD8", 2))},
      {"a quantisation table of length 1", WithSegments(jpeg, std::string("\xFF\xDB\x00\x01", 4))},
      {"an unknown marker", WithSegments(jpeg, std::string("\xFF\x02\x00\x04" "ab", 6))},
      {"a frame of zero width", WithJpegSize(jpeg, 0, 48)},
      {"BMP of an unknown header size", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x20\0\0\0\x40\0\0\0\x30\0\0\0", 26)},
      {"BMP of a negative width", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\xC0\xFF\xFF\xFF\x30\0\0\0", 26)},
      {"PNG whose first chunk is not its header", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDX\0\0\0\x40\0\0\0\x30", 24)},
  };
  qp_testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(HeaderSize(c.data));
    qp_testing::WriteFile(tmp / "image", c.data);
    EXPECT_FALSE(FileHeaderSize(tmp / "image"));
  }
}

// An image of few pixels stored in pieces far larger than itself passes both size checks (its
// header states 100 x 100 to the watcher and to the decoder), and the render child refuses it by
// its pieces before it decodes anything, where the decoder would allocate a whole piece first.
// Pieces of an ordinary size, also a tile larger than the image, decode.
TEST(ImageSize, TheChildRefusesPiecesFarLargerThanTheImage) {
  qp_testing::TempDir tmp;
  pdf::Helper child;
  child.program = QP_PDF_CHILD;
  const pdf::BarcodeQuery query{.formats = {"Code128"}, .maxPixels = 40'000'000};
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the error; empty: read, no barcode
  } cases[] = {
      {"one tile of 16384 x 16384", OnePieceTiff(100, 100, 1, 16384, PackBits(16384 * 16384, '\x80')),
       "tiff: tiles of 16384 x 16384 pixels (268435456 bytes each) are far larger than the 100 x 100 image"},
      {"a strip of 30000 samples a pixel", OnePieceTiff(100, 100, 30000, 0, PackBits(100 * 100, '\x80')),
       "tiff: strips of 300000000 bytes each are far larger than the 100 x 100 image"},
      {"one tile of 256 x 256", OnePieceTiff(100, 100, 1, 256, PackBits(256 * 256, '\xF0')), ""},
      {"one strip", OnePieceTiff(100, 100, 1, 0, PackBits(100 * 100, '\xF0')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stated = HeaderSize(c.data);
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->width, 100);
    EXPECT_EQ(stated->height, 100);
    auto decoders = pdf::DecoderHeaderSize(c.data);
    ASSERT_TRUE(decoders);
    EXPECT_EQ(decoders->width, 100);
    EXPECT_EQ(decoders->height, 100);
    qp_testing::WriteFile(tmp / "image.tif", c.data);
    auto texts = pdf::ImageBarcodes(sablekit::base::Context::Background(), child, tmp / "image.tif", query);
    if (c.want.empty()) {
      ASSERT_TRUE(texts) << texts.error().Message();
      EXPECT_TRUE(texts->empty());
    } else {
      ASSERT_FALSE(texts);
      EXPECT_EQ(texts.error().Message(), c.want);
    }
  }
}

TEST(ImageSize, MorePixelsThanWithoutOverflow) {
  constexpr std::int64_t kMax = 40'000'000;
  EXPECT_FALSE(MorePixelsThan({8000, 5000}, kMax));
  EXPECT_TRUE(MorePixelsThan({8000, 5001}, kMax));
  EXPECT_TRUE(MorePixelsThan({4294967295, 4294967295}, kMax));
  EXPECT_TRUE(MorePixelsThan({std::int64_t{1} << 62, std::int64_t{1} << 62}, kMax));
  EXPECT_FALSE(MorePixelsThan({0, 4294967295}, kMax));
}

}  // namespace
}  // namespace quillpost::watch
