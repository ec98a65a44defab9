// Separable Catmull-Rom resampling. Narrowing widens the kernel by the scale factor so that every
// source pixel contributes (no aliasing); weights are 14-bit fixed point, the passes run rows
// first (the narrowing direction, so the second pass already works on the narrow image).
#pragma once

#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// The height resizeWidth gives for a source of srcWidth × srcHeight: truncate(width × srcHeight ÷
// srcWidth) computed in floating point, at least 1.
int heightForWidth(int srcWidth, int srcHeight, int width);

// The part `area` of `src` (image coordinates, inside its bounds) resampled to width × height
// (each at least 1), as RGBA with origin (0,0).
RGBA resample(const Image& src, const Rect& area, int width, int height);

// The same for a grey image, staying grey: the same values resample() gives in each of R, G, B.
Gray resampleGray(const Gray& src, const Rect& area, int width, int height);

// The same for YCbCr planes, staying planes with the same subsampling: the luma and each chroma
// plane are resampled on their own (the chroma samples covering the area to the new chroma size;
// columns first, so values may differ from resample()'s by rounding), and no pixel is converted. The planes are padded
// to whole chroma samples by repeating the last column and row. `area` must lie at or right of and below the origin.
YCbCr resamplePlanes(const YCbCr& src, const Rect& area, int width, int height);

}  // namespace sablekit::pipeline
