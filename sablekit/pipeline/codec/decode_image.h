// Image decoders, chosen by the data's first bytes (never by a file name): JPEG, PNG, TIFF (the
// first image) and BMP. Each keeps the layout its format gives cheaply: JPEG colour pages stay
// YCbCr planes, grey images stay grey, everything else becomes premultiplied RGBA.
//
// Headers are never trusted: an image that claims more than kMaxPixels pixels, or a side over
// kMaxSide, is refused before anything is allocated for it, and truncated or corrupt data is an
// error, not a partial image. The one exception is a JPEG that lacks only its end marker, which
// scanners often write: its page is whole and is accepted.
#pragma once

#include <cstdint>
#include <string_view>

#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// The most pixels a decoded image may have: 80 million, room for an A3 page at 600 dpi
// (7016 × 9921 = 69.6 million) with a margin for oversize scanner beds.
inline constexpr std::int64_t kMaxPixels = 80'000'000;
// The longest side a decoded image may have: JPEG's own limit. No scanner page comes near it, and
// a thin image of many million rows would cost far more in every later step than its pixels say.
inline constexpr std::int64_t kMaxSide = 65'500;

// Decodes PNG, JPEG, BMP or TIFF. Unknown data gives "image: unknown format"; other errors begin
// with the format's name ("jpeg: ", "png: ", "tiff: ", "bmp: ").
base::Result<Image> DecodeImage(std::string_view data);

// The decoders behind DecodeImage, one per format.
base::Result<Image> decodeJPEG(std::string_view data);
base::Result<Image> decodePNG(std::string_view data);
base::Result<Image> decodeTIFF(std::string_view data);
base::Result<Image> decodeBMP(std::string_view data);

// Refuses sizes that are not positive, have a side over kMaxSide or exceed kMaxPixels, with
// `format` + ": " in front.
base::Result<void> checkImageSize(std::string_view format, std::int64_t width, std::int64_t height);

}  // namespace sablekit::pipeline
