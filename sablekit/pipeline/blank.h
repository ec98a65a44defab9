// The blank measure: one whole number per page that says how much the page varies. It has a fixed
// definition that must be reproduced to the digit, because stored thresholds depend on it: nine
// tent-weighted area averages, packed into a 32-bit bitmap that is then read as 24-bit values,
// whose running deviation (divided by 1000) is the measure. All sums are doubles, in the order
// written here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// The nine average colours: [row band 0 top..2][column band 0 left..2][red, green, blue].
using AreaAverages = std::array<std::array<std::array<std::uint8_t, 3>, 3>, 3>;

// The measure of a page: legacyStdDev(areaAverages(img)).
int StdDev(const Image& img);

// The nine tent-weighted averages, sampling about 400 positions along the shorter side.
AreaAverages areaAverages(const Image& img);

// For each position 0..n-1 the weights of the three bands: tents of half-width 0.4 × n/3
// centred at (k + 0.15) × n/3.
std::vector<std::array<double, 3>> tentWeights(int n);
// The weights of position i alone: entry i of tentWeights(n), without making the others.
std::array<double, 3> tentWeight(int i, int n);

// Red, green and blue of the pixel at (x, y) as 0..255 (YCbCr through the JPEG conversion).
std::array<double, 3> rgbAt(const Image& img, int x, int y);

// The deviation of the averages packed and read back as 24-bit values.
int legacyStdDev(const AreaAverages& averages);

}  // namespace sablekit::pipeline
