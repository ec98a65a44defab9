// Small measures the template readers take of an intensity profile (grey values, 0 black, 255
// white): ink and paper levels, where the ink starts and ends, how many bars there are, where a
// bar's edge lies, and the distances between a profile window and a template.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "sablekit/pipeline/barcode/template/bar_templates.h"

namespace sablekit::pipeline {

struct levels {
  double ink = 0;
  double paper = 0;
};

// Ink = the 5th percentile, paper = the 95th (values at n/20 and 19n/20 of the sorted copy).
// An empty profile gives 0 and 0.
levels levelsP5(std::span<const double> p);

// The sub-sample start and end of the ink: where the profile first and last crosses `threshold`.
struct inkSpan {
  double a = 0;
  double b = 0;
};
// Fails (nullopt) when nothing is at or below the threshold, when the ink touches either end of
// the profile, or when it spans fewer than 21 samples.
std::optional<inkSpan> inkExtentAt(std::span<const double> p, double threshold);
// inkExtentAt at the middle level (ink + paper) / 2.
std::optional<inkSpan> inkExtent(std::span<const double> p, double ink, double paper);

struct barTally {
  int bars = 0;         // maximal runs of ink samples in int(a)..int(b)
  double inkRatio = 0;  // ink samples / (b - a + 1)
};
barTally barCount(std::span<const double> p, double a, double b, double ink, double paper);

// The paper-to-ink crossing (a bar's leading edge) nearest to x, if one lies within `radius`.
std::optional<double> edgeNear(std::span<const double> p, double x, double radius, double ink, double paper);

// The ink-spread candidates, nearest to the estimate first (ties keep the table order).
std::array<double, 6> orderDils(double estimate);

struct marginPair {
  double mean = 0;  // mean of second / best over the entries with best > 0 and a finite second
  double min = 0;   // smallest of those ratios; +infinity when there is none
};
marginPair margins(std::span<const symMatch> trace);

// Mean squared error between the profile around [a, b] and the runs rendered from `a` under the
// model; +infinity when fewer than 10 samples are compared.
double seqSSD(std::span<const double> p, double a, double b, std::span<const int> runs, const model& md);

// The first n values shifted to mean 0 and scaled to length 1 (all zero when constant), written
// into `buffer` when it holds at least n values, else into a new list. Returns the n values.
std::span<const double> standardize(std::span<const double> x, int n, std::vector<double>& buffer);

// Σ (x_i - y_i)² over i < n.
double ssdN(const double* x, const double* y, int n);
// 1 - Σ x_i y_i over i < n: one minus the correlation of two standardised lists.
double nccDist(const double* x, const double* y, int n);

std::vector<double> reversed(std::span<const double> p);

}  // namespace sablekit::pipeline
