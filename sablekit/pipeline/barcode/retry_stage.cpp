// The retry stage: the library on black-and-white copies of the grey page, which recovers
// symbols that are faint, speckled or printed over.
#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/image/gray.h"

namespace sablekit::pipeline {

Gray retryGray(const Image& image) {
  Gray g = grayOf(image);
  const auto pixels = static_cast<std::int64_t>(g.rect.Width()) * g.rect.Height();
  if (g.rect.Width() < kDoubleBelowWidth && pixels <= kMaxDoublingPixels) return doubleSize(g);
  return g;
}

base::Result<std::vector<Barcode>> decodeHarder(const Image& image, const Formats& formats) {
  const Gray g = retryGray(image);
  Image bw{Gray{}};
  for (std::uint8_t t : kRetryThresholds) {
    thresholdInto(g, t, std::get<Gray>(bw));
    auto list = decode(bw, formats);
    if (!list || !list->empty()) return list;
  }
  return std::vector<Barcode>{};
}

}  // namespace sablekit::pipeline
