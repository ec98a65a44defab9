#include "sablekit/pipeline/codec/decode_image.h"

#include <string>

namespace sablekit::pipeline {

namespace {

bool startsWith(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

}  // namespace

base::Result<void> checkImageSize(std::string_view format, std::int64_t width, std::int64_t height) {
  std::string prefix(format);
  if (width <= 0 || height <= 0) {
    return base::Fail(prefix + ": invalid image size " + std::to_string(width) + "x" + std::to_string(height));
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width > kMaxSide || height > kMaxSide) {
    return base::Fail(prefix + ": image too large: " + size + " pixels (limit " + std::to_string(kMaxSide) +
                      " pixels a side)");
  }
  if (width * height > kMaxPixels) {
    return base::Fail(prefix + ": image too large: " + size + " pixels (limit " + std::to_string(kMaxPixels) + ")");
  }
  return {};
}

base::Result<Image> DecodeImage(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, "\xFF\xD8\xFF"sv)) return decodeJPEG(data);
  if (startsWith(data, "\x89PNG\r\n\x1A\n"sv)) return decodePNG(data);
  if (startsWith(data, "II*\0"sv) || startsWith(data, "MM\0*"sv) || startsWith(data, "II+\0"sv) ||
      startsWith(data, "MM\0+"sv)) {
    return decodeTIFF(data);
  }
  if (startsWith(data, "BM"sv)) return decodeBMP(data);
  return base::Fail("image: unknown format");
}

}  // namespace sablekit::pipeline
