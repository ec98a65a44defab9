// Where on a grey page a barcode profile is worth taking: the page is scored in 16-px cells for
// the texture of vertical bars (strong left-right contrast, little top-bottom change), the best
// cells grow into rectangular regions, and a region becomes a column profile. Called on a page
// and on its transpose, so that horizontal and vertical symbols are both found as vertical bars.
#pragma once

#include <vector>

#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// One candidate area, in the coordinates of the image it was found in (origin (0,0)).
struct region {
  int x0 = 0;     // first column
  int x1 = 0;     // one past the last column
  int y0 = 0;     // first row
  int y1 = 0;     // one past the last row
  int score = 0;  // score of the cell it grew from, for ranking

  bool operator==(const region&) const = default;
};

inline constexpr int kCellSize = 16;

struct cellGrid {
  std::vector<int> scores;  // cw × ch, row-major (cy × cw + cx)
  int cw = 0;
  int ch = 0;
  int cell = kCellSize;
  int threshold = 0;  // the image's gradient threshold
};

// The bar-texture score of every cell and the gradient threshold of the image.
cellGrid cellScores(const Gray& g);

// At most `max` regions, best first.
std::vector<region> regions(const Gray& g, int max);

struct columnSpan {
  int x0 = 0;
  int x1 = 0;
};
// The horizontal extent of bar texture in rows y0..y1-1 around the seed column, tolerating gaps
// of up to max(gapLimit, 16) columns. Both ends start at the seed, which may lie outside the image
// (the centre of a partial last cell column); such columns never count as bars.
columnSpan columnExtent(const Gray& g, int y0, int y1, int threshold, int seed, int gapLimit);

// The region grown upward and then downward over rows whose correlation with the region's profile
// is above 0.6, to at most three times its height.
region extendRows(const Gray& g, const region& r);

// The mean grey value of each column x0..x1-1 over rows y0..y1-1. Empty when the rectangle is
// empty or not inside the image.
std::vector<double> profile(const Gray& g, int x0, int x1, int y0, int y1);

}  // namespace sablekit::pipeline
