#include "sablekit/pipeline/barcode/template/region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace sablekit::pipeline {
namespace {

// True when every row the rectangle promises lies inside the pixel buffer.
bool wellFormed(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  if (w <= 0 || h <= 0 || g.stride < w) return false;
  return g.pix.size() >= static_cast<std::size_t>(h - 1) * g.stride + w;
}

const std::uint8_t* row(const Gray& g, int y) { return g.pix.data() + static_cast<std::size_t>(y) * g.stride; }

std::uint8_t absDiff(std::uint8_t a, std::uint8_t b) { return a > b ? a - b : b - a; }

// A quarter of the 99th percentile of left-right steps, over every other pixel of every other
// row, and at least kLeastThreshold.
constexpr int kLeastThreshold = 12;
int gradientThreshold(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  // Steps under kSmall give a threshold of kLeastThreshold whatever their values, so they are
  // only counted; only the larger ones are binned. (Binning them all would make each increment
  // wait for the last, as on blank paper nearly every step falls in one bin.)
  constexpr int kSmall = 4 * (kLeastThreshold + 1);
  const int samples = std::max((w - 1) / 2, 0);  // columns 1, 3, ... up to w - 2
  std::vector<std::uint8_t> rowSteps(samples);
  std::array<long, 256> hist{};
  long small = 0;
  long total = 0;
  for (int y = 1; y < h - 1; y += 2) {
    const std::uint8_t* const p = row(g, y);
    std::uint8_t* const steps = rowSteps.data();
    for (int i = 0; i < samples; ++i) steps[i] = absDiff(p[2 * i + 2], p[2 * i]);
    auto count = [&](std::uint8_t step) {
      if (step < kSmall) {
        ++small;
      } else {
        ++hist[step];
      }
    };
    // Eight steps at a time where none is large, as on paper: adding 128 - kSmall to each byte
    // (its top bit cleared first, so that nothing carries into the next) sets the top bit of
    // those of kSmall or more.
    constexpr std::uint64_t kTops = 0x8080808080808080ull;
    constexpr std::uint64_t kLift = 0x0101010101010101ull * (128 - kSmall);
    int i = 0;
    for (; i + 8 <= samples; i += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, steps + i, 8);
      if (((((eight & ~kTops) + kLift) | eight) & kTops) == 0) {
        small += 8;
      } else {
        for (int j = i; j < i + 8; ++j) count(steps[j]);
      }
    }
    for (; i < samples; ++i) count(steps[i]);
    total += samples;
  }
  const long wanted = total * 99 / 100;
  if (small >= wanted) return kLeastThreshold;
  int t = 255;
  long running = small;
  for (int bin = kSmall; bin < 256; ++bin) {
    running += hist[bin];
    if (running >= wanted) {
      t = bin;
      break;
    }
  }
  return std::max(t / 4, kLeastThreshold);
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
  // Steps and thresholds compared as bytes (the threshold is at most 255 / 4), so that the loop
  // below runs sixteen pixels at a time in vector code.
  const auto strong = static_cast<std::uint8_t>(thr);
  const auto calm = static_cast<std::uint8_t>(thr / 2);
  // Each pixel's vote (+2 for a strong left-right step with little top-bottom change, -1 for a
  // strong top-bottom change) is summed down the cell row column by column (at most 16 rows:
  // within a byte), and then across each cell's columns.
  std::vector<std::int8_t> columnVotes(w);
  for (int cy = 0; cy < grid.ch; ++cy) {
    std::int8_t* const votes = columnVotes.data();
    std::fill_n(votes, w, 0);
    const int yEnd = std::min((cy + 1) * kCellSize, h - 1);
    for (int y = std::max(cy * kCellSize, 1); y < yEnd; ++y) {
      const std::uint8_t* const p = row(g, y);
      const std::uint8_t* const above = row(g, y - 1);
      for (int x = 1; x < w - 1; ++x) {
        const std::uint8_t gx = absDiff(p[x + 1], p[x - 1]);
        const std::uint8_t gy = absDiff(p[x], above[x]);
        const std::int8_t vote = gx > strong && gy < calm ? 2 : gy > strong ? -1 : 0;
        votes[x] = static_cast<std::int8_t>(votes[x] + vote);
      }
    }
    int* const cells = grid.scores.data() + static_cast<std::size_t>(cy) * grid.cw;
    for (int x = 1; x < w - 1; ++x) cells[x / kCellSize] += votes[x];
  }
  return grid;
}

namespace {

// Per column over some rows: how many rows show a strong left-right step there, and the sum of
// the grey values.
template <typename Count, typename Sum>
struct tallyOf {
  std::vector<Count> counts;
  std::vector<Sum> sums;

  explicit tallyOf(int w) : counts(std::max(w, 0), 0), sums(std::max(w, 0), 0) {}
};
using columnTally = tallyOf<int, long>;
// The tally of one cell row: 16 rows of at most 255 each fit 16 bits, which vector code adds
// eight columns at a time.
using cellRowTally = tallyOf<std::int16_t, std::int16_t>;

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
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() * 9) / 10);
    std::nth_element(sorted.begin(), at, sorted.end());
    paper = *at;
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
template <typename Count, typename Sum>
void tallyRow(tallyOf<Count, Sum>& t, const std::uint8_t* p, int w, int threshold, int sign) {
  Count* const counts = t.counts.data();
  Sum* const sums = t.sums.data();
  // Without branches: on text the steps come and go too irregularly to predict.
  for (int x = 1; x <= w - 2; ++x) {
    counts[x] += sign * static_cast<int>(std::abs(p[x + 1] - p[x - 1]) > threshold);
    sums[x] += sign * p[x];
  }
}

// The tally of each cell row, taken when a region first needs it, so that a region's rows (whole
// cell rows but their first and last row) are added up column by column without reading the
// image again, and cell rows no region reaches are never read.
class cellRowTallies {
 public:
  cellRowTallies(const Gray& g, int threshold)
      : g_(g), threshold_(threshold), rows_((g.rect.Height() + kCellSize - 1) / kCellSize), last_(0) {}

  // The tally over rows y0 + 1 .. y1 - 2, where y0 starts a cell row and y1 ends one (or the
  // image). Regions grown from neighbouring cells often span the same rows: the last tally is kept.
  const columnTally& over(int y0, int y1) {
    if (lastRows_ == std::pair{y0, y1}) return last_;
    const int w = g_.rect.Width();
    lastRows_ = {y0, y1};
    last_ = columnTally(w);
    if (y1 - y0 < 3) return last_;
    int* const counts = last_.counts.data();
    long* const sums = last_.sums.data();
    for (int c = y0 / kCellSize; c * kCellSize < y1; ++c) {
      const cellRowTally& r = cellRow(c);
      for (int x = 0; x < w; ++x) {
        counts[x] += r.counts[x];
        sums[x] += r.sums[x];
      }
    }
    tallyRow(last_, row(g_, y0), w, threshold_, -1);
    tallyRow(last_, row(g_, y1 - 1), w, threshold_, -1);
    return last_;
  }

 private:
  const cellRowTally& cellRow(int c) {
    std::optional<cellRowTally>& r = rows_[c];
    if (!r) {
      r.emplace(g_.rect.Width());
      const int yEnd = std::min((c + 1) * kCellSize, g_.rect.Height());
      for (int y = c * kCellSize; y < yEnd; ++y) tallyRow(*r, row(g_, y), g_.rect.Width(), threshold_, 1);
    }
    return *r;
  }

  const Gray& g_;
  int threshold_;
  std::vector<std::optional<cellRowTally>> rows_;
  std::optional<std::pair<int, int>> lastRows_;
  columnTally last_;
};

}  // namespace

columnSpan columnExtent(const Gray& g, int y0, int y1, int threshold, int seed, int gapLimit) {
  const int w = wellFormed(g) ? g.rect.Width() : 0;
  const int h = wellFormed(g) ? g.rect.Height() : 0;
  y0 = std::clamp(y0, 0, h);
  y1 = std::clamp(y1, y0, h);
  columnTally t(w);
  for (int y = y0 + 1; y <= y1 - 2; ++y) tallyRow(t, row(g, y), w, threshold, 1);
  return extentFrom(t, w, y1 - y0 - 2, seed, gapLimit);
}

std::vector<region> regions(const Gray& g, int max) {
  std::vector<region> out;
  cellGrid grid = cellScores(g);
  if (grid.scores.empty()) return out;
  const int w = g.rect.Width(), h = g.rect.Height();
  std::vector<bool> taken(grid.scores.size(), false);
  cellRowTallies tallies(g, grid.threshold);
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
