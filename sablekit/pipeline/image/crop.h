// Auto-crop: a page cut down to its non-white content, narrowed to at most kCropWidth pixels.
#pragma once

#include <optional>

#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// Cropped pages wider than this are narrowed to it (the height is never limited).
inline constexpr int kCropWidth = 1275;

// The smallest rectangle holding every pixel that is not opaque white (all of red, green, blue
// and alpha 255), copied to an image with origin (0,0) and narrowed to kCropWidth when wider; no
// image when every pixel is white. A grey page stays grey and RGBA stays RGBA. YCbCr planes stay
// planes with the same subsampling (cut, or narrowed plane by plane, so a colour scan is never
// converted as a whole); only an area that starts inside a chroma sample and is not narrowed is
// copied as RGBA, since cut planes would pair its pixels with other chroma samples.
std::optional<Image> AutoCrop(const Image& img);

// The rectangle AutoCrop keeps, in the image's coordinates; empty when every pixel is white.
Rect contentBounds(const Image& img);

}  // namespace sablekit::pipeline
