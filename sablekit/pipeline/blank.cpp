#include "sablekit/pipeline/blank.h"

#include <algorithm>
#include <cmath>

namespace sablekit::pipeline {

std::array<double, 3> tentWeight(int i, int n) {
  std::array<double, 3> w{};
  const double cell = static_cast<double>(n) / 3;
  for (int k = 0; k < 3; k++) {
    double d = (i + 0.5) - (k + 0.15) * cell;
    w[k] = std::max(0.0, 1 - std::fabs(d) / (0.8 * cell * 0.5));
  }
  return w;
}

std::vector<std::array<double, 3>> tentWeights(int n) {
  std::vector<std::array<double, 3>> w(std::max(n, 0));
  for (int i = 0; i < n; i++) w[i] = tentWeight(i, n);
  return w;
}

std::array<double, 3> rgbAt(const Image& img, int x, int y) {
  if (auto* g = std::get_if<Gray>(&img)) {
    double v = g->At(x, y);
    return {v, v, v};
  }
  if (auto* c = std::get_if<YCbCr>(&img)) {
    int ci = c->COffset(x, y);
    std::uint8_t rgb[3];
    YCbCrToRGB(c->Y(x, y), c->cb[ci], c->cr[ci], rgb);
    return {static_cast<double>(rgb[0]), static_cast<double>(rgb[1]), static_cast<double>(rgb[2])};
  }
  const std::uint8_t* p = std::get<RGBA>(img).At(x, y);
  return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

namespace {

bool allZero(const std::array<double, 3>& w) { return w[0] == 0 && w[1] == 0 && w[2] == 0; }

}  // namespace

AreaAverages areaAverages(const Image& img) {
  AreaAverages out{};
  const Rect& r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  if (w <= 0 || h <= 0) return out;
  const int step = std::max(std::min(w, h) / 400, 1);

  // The sampled columns that lie inside some tent, with their weights, in order; the others are
  // never read. Weights are made only for sampled positions, so the cost follows the pixels read.
  std::vector<int> columns;
  std::vector<std::array<double, 3>> wx;
  for (int x = 0; x < w; x += step) {
    const auto weights = tentWeight(x, w);
    if (allZero(weights)) continue;
    columns.push_back(x);
    wx.push_back(weights);
  }

  double S[3][3][3] = {};
  double T[3][3] = {};
  for (int y = 0; y < h; y += step) {
    const auto wy = tentWeight(y, h);
    if (allZero(wy)) continue;
    double R[3][3] = {};
    double U[3] = {};
    for (std::size_t c = 0; c < columns.size(); c++) {
      const auto rgb = rgbAt(img, r.x0 + columns[c], r.y0 + y);
      for (int k = 0; k < 3; k++) {
        const double v = wx[c][k];
        if (v > 0) {
          R[k][0] += v * rgb[0];
          R[k][1] += v * rgb[1];
          R[k][2] += v * rgb[2];
          U[k] += v;
        }
      }
    }
    for (int j = 0; j < 3; j++) {
      const double v = wy[j];
      if (v == 0) continue;
      for (int k = 0; k < 3; k++) {
        for (int c = 0; c < 3; c++) S[j][k][c] += R[k][c] * v;
        T[j][k] += U[k] * v;
      }
    }
  }
  for (int j = 0; j < 3; j++) {
    for (int k = 0; k < 3; k++) {
      for (int c = 0; c < 3; c++) {
        if (T[j][k] > 0) out[j][k][c] = static_cast<std::uint8_t>(std::min(255.0, std::round(S[j][k][c] / T[j][k])));
      }
    }
  }
  return out;
}

int legacyStdDev(const AreaAverages& averages) {
  // Three rows of 12 bytes: blue, green, red, 255 per colour.
  std::uint8_t bitmap[36];
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) {
      std::uint8_t* p = bitmap + 12 * r + 4 * c;
      p[0] = averages[r][c][2];
      p[1] = averages[r][c][1];
      p[2] = averages[r][c][0];
      p[3] = 255;
    }
  }
  // Read back as if each row held three 24-bit pixels; the deviation is taken against the mean
  // after each value was added, as the stored thresholds were computed.
  double n = 0, sum = 0, ssd = 0, sd = 0;
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) {
      const std::uint8_t* b = bitmap + 12 * r + 3 * c;
      const double v = b[0] + 256.0 * b[1] + 65536.0 * b[2];
      n += 1;
      sum += v;
      const double mean = sum / n;
      ssd += (v - mean) * (v - mean);
      sd = std::sqrt(ssd / n);
    }
  }
  return static_cast<int>(std::trunc(sd)) / 1000;
}

int StdDev(const Image& img) { return legacyStdDev(areaAverages(img)); }

}  // namespace sablekit::pipeline
