// JPEG encoding and the re-encoding of stored page images for peers.
#pragma once

#include <string>
#include <string_view>

#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// Encodes an image as baseline JPEG at `quality` (1 to 100; values outside are clamped). Grey
// images become grey JPEGs, YCbCr planes are encoded as they are (no colour conversion), RGBA
// colour is encoded with 4:2:0 chroma; alpha is dropped (premultiplied colour is kept as it is).
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// Decodes any supported image, narrows it to maxWidth when it is wider (maxWidth <= 0: no limit)
// and encodes it at `quality`. Decoding and encoding errors are returned unwrapped.
base::Result<std::string> ShrinkJPEG(std::string_view data, int maxWidth, int quality);

// Like ShrinkJPEG, and turns the image clockwise by `rotation` degrees (taken modulo 360; a turn
// that is not a multiple of 90 is no turn). maxWidth limits the width after the turn: for a
// quarter turn the source is narrowed so that its height becomes at most maxWidth.
base::Result<std::string> TransformJPEG(std::string_view data, int maxWidth, int rotation, int quality);

}  // namespace sablekit::pipeline
