// Synthetic bar renderings for the template barcode readers. A profile is a list of grey values
// (0 black, 255 white); sample i covers [i, i+1) of the profile axis. A print model (module
// width, Gaussian edge blur, ink spread, ink and paper levels) turns a list of run widths into
// the profile such bars would give, and a template set holds every symbol of a symbology rendered
// at several sub-pixel phases so that a reader can slide it along a measured profile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace sablekit::pipeline {

// Ink-spread candidates in pixels, in the order the readers try them.
inline constexpr std::array<double, 6> kInkSpreads = {0, 0.3, -0.3, 0.6, -0.6, 0.9};

// The print model of a Code 128 template set; also its cache key.
struct model {
  double m = 0;      // module width, pixels
  double sigma = 0;  // edge blur: standard deviation of the point spread, pixels (> 0)
  double dil = 0;    // ink spread: each bar edge moves outward by this much (negative: thinner)
  double ink = 0;    // grey level of a fully covered sample
  double paper = 0;  // grey level of a space
  bool ncc = false;  // match by normalised correlation instead of squared error

  auto operator<=>(const model&) const = default;
};

// The print model of a Code 39 template set; Code 39 always matches by squared error.
struct model39 {
  double m = 0;
  double r = 0;  // wide-to-narrow ratio
  double sigma = 0;
  double dil = 0;
  double ink = 0;
  double paper = 0;

  auto operator<=>(const model39&) const = default;
};

// One rendered bar: the start and end of its ink on the profile axis.
struct seg {
  double a = 0;
  double b = 0;
};

// One matched symbol position of a read.
struct symMatch {
  int sym = -1;        // the chosen symbol value
  double best = 0;     // its distance (lower is better)
  double second = 0;   // the smallest distance of any other symbol; +infinity if none
  int secondSym = -1;  // that other symbol, or -1
};

// Φ, the standard normal cumulative distribution, from the fixed 4097-entry table:
// 0 at or below -5, 1 at or above 5, otherwise the entry at trunc((z / 5 + 1) × 2048).
double phiTable(double z);

// n samples of bars drawn from run widths in modules (bar, space, bar, …); `start` is the first
// bar's undilated leading edge. Coverage is the blurred overlap with every dilated bar, at most 1.
std::vector<double> renderRunsF(std::span<const double> runs, double start, int n, double m, double sigma, double dil,
                                double ink, double paper);
std::vector<double> renderRuns(std::span<const int> runs, double start, int n, double m, double sigma, double dil,
                               double ink, double paper);

// Sub-pixel phases of a template set: 10 below 2 px per module, else 5.
int slotsFor(double m);

// Every Code 128 symbol and the stop pattern rendered under one model (built in code128/).
struct templates {
  model md;        // module width already rounded by the cache
  int count = 0;   // symbols per phase
  int nf = 0;      // sub-pixel phases
  double nfF = 0;  // nf as a real number
  int width = 0;   // samples per symbol template: ceil(11 m) + 3
  int stopW = 0;   // samples per stop template: ceil(17 m) + 3

  // Symbol s at phase k (start 1 + k / nf), `width` samples.
  std::span<const double> pat(int k, int s) const;
  // Standardised copy of pat(k, s); only for correlation models.
  std::span<const double> patZ(int k, int s) const;
  // The stop pattern at phase k, `stopW` samples (13 modules followed by paper).
  std::span<const double> stop(int k) const;

  std::vector<double> pats;   // nf × count × width
  std::vector<double> patsZ;  // like pats, only when md.ncc
  std::vector<double> stops;  // nf × stopW

  // The bytes the set holds.
  std::size_t bytes() const { return (pats.capacity() + patsZ.capacity() + stops.capacity()) * sizeof(double); }
};

// Every Code 39 character under one model (built in code39/).
struct templates39 {
  model39 md;
  int count = 0;  // characters per phase
  int nf = 0;
  double nfF = 0;
  int width = 0;     // ceil(m (3r + 6)) + 3
  double charW = 0;  // m (3r + 6): one character's nine elements
  double symW = 0;   // m (3r + 7): one character and the narrow gap after it

  // Character c (0..43) at phase k (start 1 + k / nf), `width` samples.
  std::span<const double> pat(int k, int c) const;

  std::vector<double> pats;  // nf × count × width

  std::size_t bytes() const { return pats.capacity() * sizeof(double); }
};

// The most bytes of template sets one cache keeps by default: a page's reads ask for several
// hundred models, and keeping them all held hundreds of megabytes per page worker.
inline constexpr std::size_t kTemplateCacheBytes = std::size_t{48} << 20;

// The template sets of one read of a page, rendered on first use. Module widths are rounded to
// 0.001 px so that near-identical models share one set, which is rendered with the rounded width.
// When the sets held pass the byte limit the least recently used are dropped and rendered again
// if asked for, so what is read never depends on the limit. A set lives as long as a pointer to it.
// Never shared between calls or threads.
class templateCache {
 public:
  using build128 = templates (*)(const model&);
  using build39 = templates39 (*)(const model39&);

  explicit templateCache(std::size_t maxBytes = kTemplateCacheBytes) : maxBytes_(maxBytes) {}

  // The set for `md`, made by `build` when it is not held.
  std::shared_ptr<const templates> get(model md, build128 build);
  std::shared_ptr<const templates39> get39(model39 md, build39 build);

  // The bytes of the sets held now.
  std::size_t bytes() const { return bytes_; }

 private:
  template <class Set>
  struct entry {
    std::shared_ptr<const Set> set;
    std::uint64_t used = 0;  // tick of the last use
  };
  void trim();

  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::uint64_t tick_ = 0;
  std::map<model, entry<templates>> sets_;
  std::map<model39, entry<templates39>> sets39_;
};

}  // namespace sablekit::pipeline
