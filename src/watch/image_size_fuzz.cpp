// libFuzzer target over the image-header reader, checked against the real decoders: any input must
// be read without a read outside it; a size the reader states, and the size the render child reads
// with the decoder's own header reading (which bounds what it decodes), must be the same whenever
// both state one, at any size (the pixel bound is about large images), and both must be the size
// the decoder finds whenever it decodes the input. Only small images are decoded. With
// QP_FUZZ_SEEDS=<folder> it first writes small images of every format and of the header forms that
// readers get wrong; testing/fuzz-inputs/image_size_fuzz holds the files that once crashed the reader
// or passed its bound.
// fuzz-max-len: 65536. The files that pass the JPEG scan are larger: they are replayed whole.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/pdf.h"
#include "src/watch/crafted_images_test.h"
#include "src/watch/image_size.h"
#include "testing/pages/pages.h"

namespace {

namespace pages = qp_testing::pages;
namespace watch = quillpost::watch;
namespace crafted = quillpost::watch::crafted;

// Images of more pixels than this are not decoded here: their headers are still compared.
constexpr std::int64_t kDecodedPixels = std::int64_t{1} << 20;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto grey = pages::GrayCanvas(40, 30);
  const std::string jpeg = pages::ToJPEG(grey);
  const std::string pixels(40 * 30, '\x80');
  auto tiffWith = [&](crafted::TiffForm f, crafted::TiffEntry width, crafted::TiffEntry height,
                      std::vector<crafted::TiffEntry> extra = {}) {
    auto entries = crafted::GreyEntries(f, width, height, pixels.size());
    entries.insert(entries.begin() + 2, extra.begin(), extra.end());
    return crafted::Tiff(f, entries, pixels);
  };
  std::vector<pages::Encoded> seeds = pages::InEveryFormat(pages::ColorCanvas(40, 30));
  const pages::Encoded variants[] = {
      {"grey.png", pages::ToPNG(grey, {.bitDepth = 4})},
      {"g4.tif", pages::ToTIFF(grey, {.compression = pages::TiffCompression::kG4})},
      {"core.bmp", pages::ToBMP(grey, {.bits = 8, .coreHeader = true})},
      {"topdown.bmp", pages::ToBMP(grey, {.bits = 24, .topDown = true})},
      {"big.tif", crafted::GreyTiff({.big = true}, 40, 30)},
      {"big-mm.tif", crafted::GreyTiff({.big = true, .little = false}, 40, 30)},
      {"repeated.tif", tiffWith({}, {256, crafted::kShort, 40}, {257, crafted::kShort, 30},
                                {{256, crafted::kLong, 9000}, {257, crafted::kLong, 9000}})},
      {"long8.tif", tiffWith({.little = false}, {256, crafted::kLong8, 40}, {257, crafted::kSLong, 30})},
      {"app0-0.jpg", crafted::WithSegments(jpeg, std::string("\xFF\xE0\x00\x00", 4))},
      {"com-1.jpg", crafted::WithSegments(jpeg, std::string("\xFF\xFE\x00\x01", 4))},
      {"comments.jpg", crafted::WithSegments(jpeg, crafted::Comment(300) + crafted::Comment(2))},
      // Headers of more pixels than are decoded here, in each format: where the bound matters.
      {"claims-6400.jpg", crafted::WithJpegSize(jpeg, 6400, 6400)},
      {"claims-1500.jpg", crafted::WithJpegSize(jpeg, 1500, 1500)},
      {"claims-6400.png", crafted::WithPngSize(pages::ToPNG(grey), 6400, 6400)},
      {"claims-6400.tif", tiffWith({}, {256, crafted::kShort, 6400}, {257, crafted::kShort, 6400})},
      {"claims-6400-big-mm.tif",
       tiffWith({.big = true, .little = false}, {256, crafted::kLong, 6400}, {257, crafted::kLong, 6400})},
  };
  seeds.insert(seeds.end(), std::begin(variants), std::end(variants));
  for (const auto& [name, data] : seeds) {
    std::ofstream(dir / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto stated = watch::HeaderSize(in);
  if (stated && (stated->width <= 0 || stated->height <= 0)) std::abort();
  const auto header = quillpost::pdf::DecoderHeaderSize(in);
  // The agent and the child would judge the image by different sizes.
  if (stated && header && (stated->width != header->width || stated->height != header->height)) std::abort();
  if (header && watch::MorePixelsThan({header->width, header->height}, kDecodedPixels)) return 0;
  auto img = sablekit::pipeline::DecodeImage(in);
  if (!img) return 0;
  const auto& r = sablekit::pipeline::Bounds(*img);
  // The child would have let through an image its bound did not see.
  if (!header || header->width != r.Width() || header->height != r.Height()) std::abort();
  // The agent would have judged the image by a size it does not have.
  if (stated && (stated->width != r.Width() || stated->height != r.Height())) std::abort();
  return 0;
}
