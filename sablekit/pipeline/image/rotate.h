// Turning pages by right angles, and the right angle a barcode's reading angle stands for.
#pragma once

#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// Turns the image clockwise by `degrees`, taken modulo 360 with the true remainder (-90 is 270).
// 0 gives the image itself (the same pixels, not a copy). Pixels are copied exactly; a grey image
// stays grey, any other becomes RGBA with origin (0,0). An angle that is not a multiple of 90 is
// an error.
base::Result<Image> Rotate(Image img, int degrees);

// The clockwise page turn for a reading angle in degrees: [350, 360) and [0, 50) give 0,
// [50, 150) 90, [150, 250) 180 and [250, 350) 270.
int RotationFor(double angle);

// `degrees` reduced to 0..359 with the true remainder.
int normaliseDegrees(int degrees);

}  // namespace sablekit::pipeline
