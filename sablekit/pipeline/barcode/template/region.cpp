#include "sablekit/pipeline/barcode/template/region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace sablekit::pipeline {
namespace {

// True when every row the rectangle promises lies inside the pixel buffer.
bool wellFormed(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  if (w <= 0 || h <= 0 || g.stride < w) return false;
  return g.pix.size() >= static_cast<std::size_t>(h - 1) * g.stride + w;
}

const std::uint8_t* row(const Gray& g, int y) { return g.pix.data() + static_cast<std::size_t>(y) * g.stride; }

int gradientThreshold(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  std::array<long, 256> hist{};
  long total = 0;
  for (int y = 1; y < h - 1; y += 2) {
    const std::uint8_t* p = row(g, y);
    for (int x = 1; x < w - 1; x += 2) {
      ++hist[std::abs(p[x + 1] - p[x - 1])];
      ++total;
    }
  }
  const long wanted = total * 99 / 100;
  int t = 255;
  long running = 0;
  for (int bin = 0; bin < 256; ++bin) {
    running += hist[bin];
    if (running >= wanted) {
      t = bin;
      break;
    }
  }
  return std::max(t / 4, 12);
}

}  // namespace

cellGrid cellScores(const Gray& g) {
  cellGrid grid;
  if (!wellFormed(g)) return grid;
  const int w = g.rect.Width(), h = g.rect.Height();
  grid.cw = (w + kCellSize - 1) / kCellSize;
  grid.ch = (h + kCellSize - 1) / kCellSize;
  grid.scores.assign(static_cast<std::size_t>(grid.cw) * grid.ch, 0);
  grid.threshold = gradientThreshold(g);
  const int thr = grid.threshold;
  for (int y = 1; y < h - 1; ++y) {
    const std::uint8_t* p = row(g, y);
    const std::uint8_t* above = row(g, y - 1);
    int* cells = grid.scores.data() + static_cast<std::size_t>(y / kCellSize) * grid.cw;
    for (int x = 1; x < w - 1; ++x) {
      int gx = std::abs(p[x + 1] - p[x - 1]);
      int gy = std::abs(p[x] - above[x]);
      if (gx > thr && gy < thr / 2) {
        cells[x / kCellSize] += 2;
      } else if (gy > thr) {
        cells[x / kCellSize] -= 1;
      }
    }
  }
  return grid;
}

namespace {

// Per column over some rows: how many rows show a strong left-right step there, and the sum of
// the grey values.
struct columnTally {
  std::vector<int> counts;
  std::vector<long> sums;
};

// The extent of bar texture around the seed, from the tally over `rows` rows (see columnExtent).
columnSpan extentFrom(const columnTally& t, int w, int rows, int seed, int gapLimit) {
  const double n = std::max(rows, 1);
  std::vector<double> means(std::max(w, 0), 0.0);
  std::vector<double> sorted;
  for (int x = 1; x <= w - 2; ++x) {
    means[x] = t.sums[x] / n;
    sorted.push_back(means[x]);
  }
  double paper = 0;
  if (!sorted.empty()) {
    std::sort(sorted.begin(), sorted.end());
    paper = sorted[(sorted.size() * 9) / 10];
  }
  // The seed may lie past the last column: only columns inside the image are ever read.
  auto isBar = [&](int x) { return x > 0 && x < w - 1 && (t.counts[x] > 0 || means[x] < paper - 40); };
  const int gap = std::max(gapLimit, 16);

  int left = seed;
  for (int x = seed - 1, misses = 0; x >= 0; --x) {
    if (isBar(x)) {
      left = x;
      misses = 0;
    } else if (++misses > gap) {
      break;
    }
  }
  int right = seed;
  for (int x = seed + 1, misses = 0; x <= w - 1; ++x) {
    if (isBar(x)) {
      right = x;
      misses = 0;
    } else if (++misses > gap) {
      break;
    }
  }
  return {left, right + 1};
}

// Adds (sign +1) or removes (-1) one row's steps and grey values.
void tallyRow(columnTally& t, const std::uint8_t* p, int w, int threshold, int sign) {
  for (int x = 1; x <= w - 2; ++x) {
    if (std::abs(p[x + 1] - p[x - 1]) > threshold) t.counts[x] += sign;
    t.sums[x] += sign * p[x];
  }
}

// The tally of every cell row, so that a region's rows (whole cell rows but their first and
// last row) are added up column by column without reading the image again.
class cellRowTallies {
 public:
  cellRowTallies(const Gray& g, int threshold) : g_(g), threshold_(threshold) {
    const int w = g.rect.Width(), h = g.rect.Height();
    rows_.resize((h + kCellSize - 1) / kCellSize, columnTally{std::vector<int>(w, 0), std::vector<long>(w, 0)});
    for (int y = 0; y < h; ++y) tallyRow(rows_[y / kCellSize], row(g, y), w, threshold, 1);
  }

  // The tally over rows y0 + 1 .. y1 - 2, where y0 starts a cell row and y1 ends one (or the image).
  columnTally over(int y0, int y1) const {
    const int w = g_.rect.Width();
    columnTally t{std::vector<int>(w, 0), std::vector<long>(w, 0)};
    if (y1 - y0 < 3) return t;
    for (int c = y0 / kCellSize; c * kCellSize < y1; ++c) {
      for (int x = 0; x < w; ++x) {
        t.counts[x] += rows_[c].counts[x];
        t.sums[x] += rows_[c].sums[x];
      }
    }
    tallyRow(t, row(g_, y0), w, threshold_, -1);
    tallyRow(t, row(g_, y1 - 1), w, threshold_, -1);
    return t;
  }

 private:
  const Gray& g_;
  int threshold_;
  std::vector<columnTally> rows_;
};

}  // namespace

columnSpan columnExtent(const Gray& g, int y0, int y1, int threshold, int seed, int gapLimit) {
  const int w = wellFormed(g) ? g.rect.Width() : 0;
  const int h = wellFormed(g) ? g.rect.Height() : 0;
  y0 = std::clamp(y0, 0, h);
  y1 = std::clamp(y1, y0, h);
  columnTally t{std::vector<int>(std::max(w, 0), 0), std::vector<long>(std::max(w, 0), 0)};
  for (int y = y0 + 1; y <= y1 - 2; ++y) tallyRow(t, row(g, y), w, threshold, 1);
  return extentFrom(t, w, y1 - y0 - 2, seed, gapLimit);
}

std::vector<region> regions(const Gray& g, int max) {
  std::vector<region> out;
  cellGrid grid = cellScores(g);
  if (grid.scores.empty()) return out;
  const int w = g.rect.Width(), h = g.rect.Height();
  std::vector<bool> taken(grid.scores.size(), false);
  const cellRowTallies tallies(g, grid.threshold);
  auto score = [&](int cx, int cy) { return grid.scores[static_cast<std::size_t>(cy) * grid.cw + cx]; };

  while (static_cast<int>(out.size()) < max) {
    int bestIndex = -1;
    for (std::size_t i = 0; i < grid.scores.size(); ++i) {
      if (taken[i] || grid.scores[i] <= 0) continue;
      if (bestIndex < 0 || grid.scores[i] > grid.scores[bestIndex]) bestIndex = static_cast<int>(i);
    }
    if (bestIndex < 0 || grid.scores[bestIndex] < 40) break;
    const int best = grid.scores[bestIndex];
    const int cx = bestIndex % grid.cw, cy = bestIndex / grid.cw;

    const int limit = best * 3 / 10;
    int top = cy, bottom = cy;
    while (top > 0 && score(cx, top - 1) > limit) --top;
    while (bottom < grid.ch - 1 && score(cx, bottom + 1) > limit) ++bottom;
    const int y0 = top * kCellSize;
    const int y1 = std::min((bottom + 1) * kCellSize, h);

    columnSpan span = extentFrom(tallies.over(y0, y1), w, y1 - y0 - 2, cx * kCellSize + kCellSize / 2, 12);

    const int firstCol = std::max(span.x0 / kCellSize, 0);
    const int lastCol = std::min((span.x1 - 1) / kCellSize, grid.cw - 1);
    for (int cyy = top; cyy <= bottom; ++cyy) {
      for (int cxx = firstCol; cxx <= lastCol; ++cxx) taken[static_cast<std::size_t>(cyy) * grid.cw + cxx] = true;
    }
    if (span.x1 - span.x0 < 40) continue;

    const int hh = y1 - y0;
    out.push_back({std::max(span.x0 - 10, 0), std::min(span.x1 + 10, w), y0 + hh / 5, y1 - hh / 5, best});
  }
  return out;
}

std::vector<double> profile(const Gray& g, int x0, int x1, int y0, int y1) {
  if (!wellFormed(g) || x0 < 0 || x1 > g.rect.Width() || x0 >= x1 || y0 < 0 || y1 > g.rect.Height() || y0 >= y1) {
    return {};
  }
  std::vector<long> sums(x1 - x0, 0);
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* p = row(g, y);
    for (int x = x0; x < x1; ++x) sums[x - x0] += p[x];
  }
  std::vector<double> out(x1 - x0);
  for (int i = 0; i < x1 - x0; ++i) out[i] = static_cast<double>(sums[i]) / (y1 - y0);
  return out;
}

region extendRows(const Gray& g, const region& r) {
  if (r.x1 - r.x0 < 40 || r.y0 >= r.y1) return r;
  const std::vector<double> ref = profile(g, r.x0, r.x1, r.y0, r.y1);
  if (ref.empty()) return r;
  const int n = r.x1 - r.x0;
  double S = 0, SS = 0;
  for (double v : ref) {
    S += v;
    SS += v * v;
  }
  const double V = SS - S * S / n;
  if (V <= 0) return r;

  auto similarity = [&](int y) {
    const std::uint8_t* p = row(g, y) + r.x0;
    double s = 0, ss = 0, cross = 0;
    for (int i = 0; i < n; ++i) {
      double v = p[i];
      s += v;
      ss += v * v;
      cross += ref[i] * v;
    }
    double q = ss - s * s / n;
    if (q <= 0) return 0.0;
    return (cross - s * S / n) / std::sqrt(q * V);
  };

  region out = r;
  const int maxH = 3 * (r.y1 - r.y0);
  const int h = g.rect.Height();
  while (out.y0 > 0 && out.y1 - out.y0 < maxH && similarity(out.y0 - 1) > 0.6) --out.y0;
  while (out.y1 < h && out.y1 - out.y0 < maxH && similarity(out.y1) > 0.6) ++out.y1;
  return out;
}

}  // namespace sablekit::pipeline
