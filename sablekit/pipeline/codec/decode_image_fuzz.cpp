// libFuzzer target over the image decoders: any input must give an image within the pixel limit
// or an error, never a crash, a leak or an unbounded allocation. With QP_FUZZ_SEEDS=<folder> it
// first writes one small valid file of each format and variant there, as a starting corpus.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"
#include "testing/pages/pages.h"

namespace {

namespace pages = qp_testing::pages;
using sablekit::pipeline::Image;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Image grey = pages::TextPage({.dpi = 12});
  Image colour = pages::TextPage({.dpi = 12, .color = true});
  std::vector<pages::Encoded> seeds = pages::InEveryFormat(colour);
  const pages::Encoded variants[] = {
      {"grey.jpg", pages::ToJPEG(grey)},
      {"colour.jpg", pages::ToJPEG(colour, 80, pages::JpegSampling::k422)},
      {"grey.png", pages::ToPNG(grey, {.bitDepth = 4})},
      {"colour.png", pages::ToPNG(colour, {.alpha = true, .interlace = true})},
      {"palette.png", pages::ToPNG(colour, {.palette = true})},
      {"g4.tif", pages::ToTIFF(grey, {.compression = pages::TiffCompression::kG4})},
      {"jpeg.tif", pages::ToTIFF(colour, {.compression = pages::TiffCompression::kJPEG})},
      {"rle8.bmp", pages::ToBMP(grey, {.bits = 8, .rle = true})},
      {"rle4.bmp", pages::ToBMP(grey, {.bits = 4, .rle = true})},
      {"one.bmp", pages::ToBMP(grey, {.bits = 1, .coreHeader = true})},
      {"fields.bmp", pages::ToBMP(colour, {.bits = 32, .bitFields = true})},
      {"topdown.bmp", pages::ToBMP(colour, {.bits = 16, .topDown = true})},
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
  auto img = sablekit::pipeline::DecodeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!img) return 0;
  const auto& r = sablekit::pipeline::Bounds(*img);
  if (r.Empty() || static_cast<std::int64_t>(r.Width()) * r.Height() > sablekit::pipeline::kMaxPixels) std::abort();
  // Reading every pixel catches buffers shorter than the image claims.
  std::vector<std::uint8_t> row(4 * static_cast<std::size_t>(r.Width()));
  for (int y = r.y0; y < r.y1; ++y) sablekit::pipeline::RowToRGBA(*img, y, row.data());
  return 0;
}
