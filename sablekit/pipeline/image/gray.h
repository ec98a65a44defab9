// Grey copies of a page and the two steps the barcode retries take on them: doubling the size and
// thresholding to black and white.
#pragma once

#include <cstdint>

#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// An 8-bit grey copy with origin (0,0): grey copied, YCbCr's luma plane, RGBA by luminance.
Gray grayOf(const Image& image);
// Twice as wide and high, the new pixels averaged from their neighbours. Named for what it does
// ("double" is taken by the language).
Gray doubleSize(const Gray& g);
// Pixels below `threshold` become 0, all others 255; `out` is reused when it already has the size.
void thresholdInto(const Gray& g, std::uint8_t threshold, Gray& out);

}  // namespace sablekit::pipeline
