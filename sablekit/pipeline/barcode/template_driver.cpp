// The template stage's driver: region search on the page and its transpose, two profiles per
// region, the readers scheduled in passes of growing cost, and the acceptance of a read (start
// repair, band vote, confirmation on other row bands).
#include "sablekit/pipeline/barcode/template_driver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/code128/code128_templates.h"
#include "sablekit/pipeline/barcode/code39/code39_extended.h"
#include "sablekit/pipeline/barcode/code39/code39_reader.h"
#include "sablekit/pipeline/barcode/code39/code39_templates.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/barcode/template/deadline.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/image/gray.h"

namespace sablekit::pipeline {

using std::chrono::milliseconds;

namespace {

constexpr int kShrinkAbove = 1700;  // both sides wider than this: the working image is narrowed
constexpr int kMaxCandidates = 5;
constexpr int kFirstBand = 3;  // candidates read before the rest in each pass
constexpr int kMinRegionRows = 3;
constexpr int kMinRegionWidth = 40;
constexpr double kEscalateMargin = 1.3;
constexpr double kVoteMargin = 1.3;
constexpr double kSingleBandMargin = 1.4;
constexpr milliseconds kAfterAccept{100};
// Bar-likeness: Code 128 and Code 39 symbols (and the other linear kinds) show at least this
// many bars with at least this ink share once their narrowest bars are resolved; lines of text
// show under 0.3.
constexpr int kMinBars = 6;
constexpr double kMinInkRatio = 0.4;
// Edges a kept Code 128 read may leave unexplained: right reads leave none (a few where blur
// merges bars), wrong ones four or more.
constexpr int kMaxStrayEdges = 1;

// One axis of the shrink filter: for every output index the first source sample and the weights
// (in 1/4096) of the samples its interval covers.
struct taps {
  std::vector<int> first;
  std::vector<std::vector<std::int32_t>> weights;
};

taps shrinkTaps(int outN, int inN, double scale) {
  taps t;
  t.first.resize(outN);
  t.weights.resize(outN);
  for (int i = 0; i < outN; ++i) {
    const double lo = i * scale;
    const double hi = (i + 1) * scale;
    const int j0 = static_cast<int>(lo);
    t.first[i] = j0;
    for (int j = j0; j < hi && j < inN; ++j) {
      const double overlap = std::min<double>(j + 1, hi) - std::max<double>(j, lo);
      t.weights[i].push_back(static_cast<std::int32_t>(std::lround(overlap / scale * 4096)));
    }
  }
  return t;
}

// Output rows of the shrink filtered down the columns, kShrinkRows at a time, so that each output
// column's taps are looked up once for all of them.
constexpr int kShrinkRows = 4;

// Output columns looked at kFlatRun at a time for blank paper: where each row's filtered values
// are all the same over the samples those columns read, every output is that value times the sum
// of its weights, which is the same integer as the weighted sum.
constexpr int kFlatRun = 8;

// Those rows filtered along the row: taps of 1/4096 both ways, so each sum is in 1/2^24. N is the
// number of taps when known when compiling (0: n).
template <int N>
void filterAlong(const std::array<const std::int32_t*, kShrinkRows>& cols, const int* first,
                 const std::int32_t* weights, const std::int64_t* weightSums, int n,
                 const std::array<std::uint8_t*, kShrinkRows>& dst, int outW) {
  const int taps = N > 0 ? N : n;
  // Weights rounded up may add to a little over one: a white pixel stays 255.
  auto pixel = [](std::int64_t sum) { return static_cast<std::uint8_t>(std::min<std::int64_t>(sum >> 24, 255)); };
  auto weighted = [&](int x) {
    // Everything read into locals before the first byte is stored, since a byte store may alias
    // anything and would make the compiler read them again.
    const int f = first[x];
    const std::int32_t* const wt = weights + static_cast<std::ptrdiff_t>(x) * taps;
    std::array<std::int64_t, kShrinkRows> sums;
    sums.fill(std::int64_t{1} << 23);
    for (int k = 0; k < taps; ++k) {
      const std::int64_t w = wt[k];
      for (int r = 0; r < kShrinkRows; ++r) sums[r] += w * cols[r][f + k];
    }
    for (int r = 0; r < kShrinkRows; ++r) dst[r][x] = pixel(sums[r]);
  };
  int x = 0;
  for (; x + kFlatRun <= outW; x += kFlatRun) {
    const int from = first[x], to = first[x + kFlatRun - 1] + taps;
    std::array<std::int32_t, kShrinkRows> value;
    bool flat = true;
    for (int r = 0; r < kShrinkRows && flat; ++r) {
      const std::int32_t* const c = cols[r];
      value[r] = c[from];
      flat = std::all_of(c + from + 1, c + to, [v = value[r]](std::int32_t s) { return s == v; });
    }
    if (!flat) {
      for (int k = x; k < x + kFlatRun; ++k) weighted(k);
      continue;
    }
    for (int k = x; k < x + kFlatRun; ++k) {
      const std::int64_t sum = weightSums[k];
      for (int r = 0; r < kShrinkRows; ++r) dst[r][k] = pixel(value[r] * sum + (std::int64_t{1} << 23));
    }
  }
  for (; x < outW; ++x) weighted(x);
}

std::vector<double> bandProfile(const Gray& g, const region& r, int y0, int y1, bool rev) {
  std::vector<double> p = profile(g, r.x0, r.x1, y0, y1);
  return rev ? reversed(p) : p;
}

// Positions at which two symbol lists differ, those in `skip` not counted.
int differences(std::span<const int> a, std::span<const int> b, std::span<const int> skip) {
  int n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i] && std::find(skip.begin(), skip.end(), static_cast<int>(i)) == skip.end()) ++n;
  }
  return n;
}

// An 8 × 8 block of bytes transposed: eight rows of `from` become eight rows of `to`. The rows
// are read as 64-bit words and their bytes swapped in three rounds (single bytes, pairs,
// quadruples), which takes far fewer steps than moving the 64 bytes one by one.
void transposeBlock8(const std::uint8_t* from, std::ptrdiff_t fromStride, std::uint8_t* to, std::ptrdiff_t toStride) {
  static_assert(std::endian::native == std::endian::little, "byte i of a word is bits 8i..8i+7");
  std::array<std::uint64_t, 8> r;
  for (int i = 0; i < 8; ++i) std::memcpy(&r[i], from + i * fromStride, 8);
  auto swap = [&](int a, int b, int shift, std::uint64_t mask) {
    const std::uint64_t t = ((r[a] >> shift) ^ r[b]) & mask;
    r[b] ^= t;
    r[a] ^= t << shift;
  };
  for (int i = 0; i < 8; i += 2) swap(i, i + 1, 8, 0x00FF00FF00FF00FFull);
  for (int i : {0, 1, 4, 5}) swap(i, i + 2, 16, 0x0000FFFF0000FFFFull);
  for (int i = 0; i < 4; ++i) swap(i, i + 4, 32, 0x00000000FFFFFFFFull);
  for (int i = 0; i < 8; ++i) std::memcpy(to + i * toStride, &r[i], 8);
}

// Columns x0..x1-1 of g, transposed: row x - x0 of the result is column x of g.
Gray transposedColumns(const Gray& g, int x0, int x1) {
  const int h = g.rect.Height();
  Gray out = AllocGray(h, x1 - x0);
  const std::uint8_t* const src = g.pix.data();
  std::uint8_t* const dst = out.pix.data();
  const std::ptrdiff_t srcStride = g.stride, dstStride = out.stride;
  // 8 × 8 blocks, in tiles of 64 × 64 so that both images are walked within a few cache lines at
  // a time; the rows and columns past the last whole block one by one.
  const int h8 = h - h % 8;
  const int x8 = x1 - (x1 - x0) % 8;
  constexpr int kTile = 64;
  for (int ty = 0; ty < h8; ty += kTile) {
    for (int tx = x0; tx < x8; tx += kTile) {
      for (int y = ty; y < std::min(ty + kTile, h8); y += 8) {
        for (int x = tx; x < std::min(tx + kTile, x8); x += 8) {
          transposeBlock8(src + y * srcStride + x, srcStride, dst + (x - x0) * dstStride + y, dstStride);
        }
      }
    }
  }
  auto one = [&](int x, int y) { dst[(x - x0) * dstStride + y] = src[y * srcStride + x]; };
  for (int x = x8; x < x1; ++x) {
    for (int y = 0; y < h; ++y) one(x, y);
  }
  for (int y = h8; y < h; ++y) {
    for (int x = x0; x < x8; ++x) one(x, y);
  }
  return out;
}

// A candidate region worth reading: as found, and grown on the full-resolution image it is read on.
struct readable {
  templateCand found;
  const Gray* full = nullptr;
  int rowOffset = 0;  // first row of `full` in the full-resolution image it is part of
  region grown;
};

// The page as the driver searches it: the grey page, the working copy regions are looked for on
// (narrowed when both sides exceed 1700 px) and its transpose, and the best candidate regions
// that look like bars.
class surveyedPage {
 public:
  explicit surveyedPage(const Image& image)
      : copy_(ownGray(image) != nullptr ? Gray{} : grayOf(image)),
        g0_(ownGray(image) != nullptr ? *ownGray(image) : copy_),
        shrink_(g0_.rect.Width() > kShrinkAbove && g0_.rect.Height() > kShrinkAbove),
        shrunk_(shrink_ ? shrinkGray(g0_, kShrinkAbove) : Gray{}),
        gt_(transposeGray(working())) {
    std::vector<templateCand> cands;
    for (const Gray* img : {&working(), static_cast<const Gray*>(&gt_)}) {
      for (const region& r : regions(*img, kMaxCandidates)) cands.push_back({img, r});
    }
    // Stable: equal scores keep the page's regions first, each image's in its own order.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const templateCand& a, const templateCand& b) { return a.r.score > b.r.score; });
    if (cands.size() > kMaxCandidates) cands.resize(kMaxCandidates);
    // Regions that do not look like bars are not read, nor enlarged for the upscale retry.
    for (const templateCand& c : cands) {
      if (c.r.y1 - c.r.y0 < kMinRegionRows || c.r.x1 - c.r.x0 < kMinRegionWidth) continue;
      const auto [full, found, offset] = fullOf(c);
      const region grown = extendRows(*full, found);
      if (looksLikeBars(barLikenessOf(*full, grown))) readables_.push_back({c, full, offset, grown});
    }
  }
  surveyedPage(const surveyedPage&) = delete;
  surveyedPage& operator=(const surveyedPage&) = delete;

  const Gray& page() const { return g0_; }
  const Gray& transposed() const { return gt_; }
  const std::vector<readable>& readables() const { return readables_; }

 private:
  // A grey page at the origin is searched as it is, not copied.
  static const Gray* ownGray(const Image& image) {
    const Gray* g = std::get_if<Gray>(&image);
    return g != nullptr && g->rect.x0 == 0 && g->rect.y0 == 0 ? g : nullptr;
  }
  const Gray& working() const { return shrink_ ? shrunk_ : g0_; }

  // Regions are looked for on the shrunk copy but read on the full-resolution page: shrinking
  // takes a label of 1.5 px per module down to 1 px, where symbols that differ in one module look
  // alike and a clean label can walk to a different, checksum-valid text.
  // A region found on the transposed working copy is read on a band of the full-resolution
  // transpose: its rows and twice its height on either side (as far as row growth and
  // confirmation look), so that the whole page is never transposed at full size.
  std::tuple<const Gray*, region, int> fullOf(const templateCand& c) {
    if (!shrink_) return {c.g, c.r, 0};
    const double scale = static_cast<double>(g0_.rect.Width()) / shrunk_.rect.Width();
    const bool onT = c.g == &gt_;
    const int w = onT ? g0_.rect.Height() : g0_.rect.Width();
    const int h = onT ? g0_.rect.Width() : g0_.rect.Height();
    region r{std::clamp(static_cast<int>(c.r.x0 * scale), 0, w),
             std::clamp(static_cast<int>(std::ceil(c.r.x1 * scale)), 0, w),
             std::clamp(static_cast<int>(c.r.y0 * scale), 0, h),
             std::clamp(static_cast<int>(std::ceil(c.r.y1 * scale)), 0, h), c.r.score};
    if (!onT) return {&g0_, r, 0};
    const int reach = 2 * (r.y1 - r.y0) + 1;
    const int b0 = std::max(r.y0 - reach, 0), b1 = std::min(r.y1 + reach, h);
    bands_.push_back(transposedColumns(g0_, b0, b1));
    r.y0 -= b0;
    r.y1 -= b0;
    return {&bands_.back(), r, b0};
  }

  Gray copy_;  // the page made grey, unless it is grey already
  const Gray& g0_;
  bool shrink_;
  Gray shrunk_;
  Gray gt_;
  std::deque<Gray> bands_;  // bands of the full-resolution transpose that regions are read on
  std::vector<readable> readables_;
};

struct job {
  int i = 0;  // candidate index
  std::vector<double> p;
  bool rev = false;
  const Gray* g = nullptr;
  region r;
  int rowOffset = 0;  // of g in the full-resolution page or transpose
};

class driver {
 public:
  driver(const TemplateDriverEnv& env, const base::Clock& clock, const Rules* rules)
      : env_(env), clock_(clock), rules_(rules) {}

  std::vector<Barcode> run(const Image& image, const Formats& formats, milliseconds budget, milliseconds upscale);

 private:
  void accept(const job& j, parse r, const char* type);
  bool timeUp() const { return ended_ || deadline_.Passed(); }
  // A region of the full-resolution page or its transpose as an area of the page that was given.
  Rect onPage(const job& j) const;

  const TemplateDriverEnv& env_;
  const base::Clock& clock_;
  const Rules* rules_;
  Deadline deadline_;
  templateCache cache_;
  const Gray* page_ = nullptr;  // the full-resolution grey page the jobs read (or its transpose)
  std::vector<Barcode> list_;
  std::set<int> done_;
  bool readAny_ = false;  // a read was accepted, or dropped as a repeat of an earlier stage's
  bool ended_ = false;    // a read matched a rule
};

Rect driver::onPage(const job& j) const {
  const region& r = j.r;
  const int o = j.rowOffset;
  return j.g == page_ ? Rect{r.x0, r.y0 + o, r.x1, r.y1 + o} : Rect{r.y0 + o, r.x0, r.y1 + o, r.x1};
}

}  // namespace

bool plausible(const parse& r, std::span<const double> p) {
  // The reader accepts an uncorrected Code 128 walk whose checksum holds, and one symbol in 103
  // values passes the checksum by chance: ITF, EAN and Codabar bars, a label at 1 px per module,
  // or a walk with one symbol too few, reach such texts. How clearly each symbol beat its
  // runner-up does not tell them apart (right and wrong reads overlap near 1.03), nor do row
  // bands, which all cross the same bars. The profile's own edges do: a wrong walk leaves edges
  // it cannot explain, while blur only hides edges of a right one.
  return r.kind != 0 || strayEdges(p, r) <= kMaxStrayEdges;
}

namespace {

void driver::accept(const job& j, parse r, const char* type) {
  // What the bars show: a start repaired toward a rule changes the text, not the bars.
  std::vector<int> shown = r.syms;
  if (!r.ok && r.structOK && r.kind == 0 && rules_ != nullptr) {
    auto [repaired, changed] = rules_->repairStart(r);
    if (changed) r = std::move(repaired);
  }
  if (!r.ok && r.structOK && r.kind == 0 && r.margin > kVoteMargin && !timeUp()) {
    r = vote(cache_, *j.g, j.r, j.rev, r);
    if (r.voted) shown = r.syms;
  }
  // A voted read passes the same tests as any other.
  if (!r.ok || !confirmed(cache_, *j.g, j.r, j.rev, r)) return;
  parse asShown = r;
  asShown.syms = std::move(shown);
  if (!plausible(asShown, j.p)) return;
  const Rect area = onPage(j);
  Barcode b{.Type = type, .Text = r.text, .Angle = templateAngle(j.g != page_, j.rev), .box = area};
  done_.insert(j.i);
  const AreaHolds holds = env_.taken ? env_.taken(area) : AreaHolds::nothing;
  // Another symbol was read here: this text is that symbol misread, or a repeat of it. A repeat
  // still counts as a read: the page has its symbol, so the search is cut short as after any read.
  if (holds == AreaHolds::otherSymbol) return;
  // Two regions of one symbol (or two copies of one label) give one record, as the library's
  // reads do.
  if (holds == AreaHolds::nothing && !hasBarcode(list_, b)) list_.push_back(b);
  readAny_ = true;
  const base::MonoTime now = clock_.Monotonic();
  if (matchesRules(rules_, r.text)) {
    // The deadline only passes once the clock moves on; a rule match must end the search even
    // within the same tick.
    deadline_.at = now;
    ended_ = true;
  } else {
    deadline_.at = std::min(deadline_.at, now + kAfterAccept);
  }
  if (env_.accepted) env_.accepted(b, deadline_.at);
}

std::vector<Barcode> driver::run(const Image& image, const Formats& formats, milliseconds budget,
                                 milliseconds upscale) {
  const bool want128 = wanted(formats, "Code128");
  const bool want39 = wanted(formats, "Code39");
  const bool want39X = wanted(formats, "Code39X");
  if (!want128 && !want39 && !want39X) return {};

  deadline_ = Deadline::After(clock_, budget);
  const surveyedPage survey(image);
  page_ = &survey.page();
  std::vector<templateCand> cands;
  std::vector<job> jobs;
  for (const readable& c : survey.readables()) {
    const int i = static_cast<int>(cands.size());
    cands.push_back(c.found);
    std::vector<double> p = profile(*c.full, c.grown.x0, c.grown.x1, c.grown.y0, c.grown.y1);
    std::vector<double> back = reversed(p);
    jobs.push_back({i, std::move(p), false, c.full, c.grown, c.rowOffset});
    jobs.push_back({i, std::move(back), true, c.full, c.grown, c.rowOffset});
  }
  if (cands.empty()) return {};
  const int bestScore = cands.front().r.score;

  std::set<int> escalated;  // job indexes
  const std::pair<int, int> bands[] = {{0, kFirstBand}, {kFirstBand, kMaxCandidates}};
  for (int pass : {0, 1}) {
    for (const auto& [lo, hi] : bands) {
      for (int kind : {0, 1}) {
        if (kind == 0 && !want128) continue;
        if (kind == 1 && !want39 && !want39X) continue;
        for (int ji = 0; ji < static_cast<int>(jobs.size()); ++ji) {
          const job& j = jobs[ji];
          if (j.i < lo || j.i >= hi || done_.contains(j.i) || timeUp()) continue;
          int mode = pass;
          if (readAny_) {
            if (pass == 1 || bestScore > 2 * cands[j.i].r.score) continue;
            mode = kModeCheap;
          }
          if (kind == 0) {
            if (mode == kModeExtended && escalated.contains(ji)) continue;
            parse r = decodeCode128(cache_, j.p, deadline_, mode);
            const bool escalate = r.structOK && r.margin > kEscalateMargin;
            accept(j, std::move(r), "Code128");
            if (mode == kModeStandard && !done_.contains(j.i) && escalate && !timeUp()) {
              escalated.insert(ji);
              accept(j, decodeCode128(cache_, j.p, deadline_, kModeExtended), "Code128");
            }
          } else {
            const int mode39 = mode == kModeStandard ? kModeStandard : kModeExtended;
            accept(j, decodeCode39(cache_, j.p, deadline_, mode39), "Code39Standard");
          }
        }
      }
    }
  }

  if (!readAny_ && want128 && upscale > milliseconds(0) && env_.upscaleRetry) {
    list_ = env_.upscaleRetry(survey.page(), survey.transposed(), cands, upscale);
    std::erase_if(list_, [&](const Barcode& b) { return env_.taken && env_.taken(b.box) != AreaHolds::nothing; });
  }

  if (want39X) {
    for (Barcode& b : list_) {
      if (b.Type != "Code39Standard") continue;
      if (auto text = code39Extended(b.Text)) {
        b.Type = "Code39Extended";
        b.Text = std::move(*text);
      }
    }
  }
  return std::move(list_);
}

}  // namespace

bool barsOnPage(const Image& image) { return !surveyedPage(image).readables().empty(); }

std::vector<Barcode> decodeTemplatesRules(const TemplateDriverEnv& env, const Image& image, const Formats& formats,
                                          milliseconds budget, milliseconds upscaleBudget, const Rules* rules) {
  const base::Clock& clock = env.clock != nullptr ? *env.clock : base::RealClock();
  driver d(env, clock, rules);
  return d.run(image, formats, budget, upscaleBudget);
}

Gray shrinkGray(const Gray& g, int maxWidth) {
  const int w = g.rect.Width();
  const int h = g.rect.Height();
  if (w <= maxWidth || maxWidth <= 0) return g;
  const double scale = static_cast<double>(w) / maxWidth;
  const int outW = maxWidth;
  const int outH = static_cast<int>(h / scale);
  const taps tx = shrinkTaps(outW, w, scale);
  const taps ty = shrinkTaps(outH, h, scale);

  // The row filter's weights laid out flat, every output column with the same number of taps
  // (zero weights pad the short ones; a column near the right edge starts early instead of
  // reading past it), so that the inner loop has a fixed length.
  std::size_t width = 0;
  for (const auto& wts : tx.weights) width = std::max(width, wts.size());
  const int n = static_cast<int>(width);
  std::vector<int> first(outW);
  std::vector<std::int32_t> flat(static_cast<std::size_t>(outW) * width, 0);
  std::vector<std::int64_t> weightSums(outW);
  for (int x = 0; x < outW; ++x) {
    const auto& wts = tx.weights[x];
    first[x] = std::min(tx.first[x], w - n);
    const int shift = tx.first[x] - first[x];
    std::copy(wts.begin(), wts.end(), flat.begin() + static_cast<std::ptrdiff_t>(x) * n + shift);
    weightSums[x] = std::accumulate(wts.begin(), wts.end(), std::int64_t{0});
  }

  // Down the columns first, over whole contiguous rows (a loop the compiler turns into vector
  // code), then along the filtered rows: both filters are sums of integer products, so the
  // order changes nothing but the time.
  Gray out = AllocGray(outW, outH);
  std::vector<std::int32_t> down(static_cast<std::size_t>(kShrinkRows) * w);
  std::vector<std::uint8_t> spare(outW);  // where rows past the last one go
  const int* const firstOf = first.data();
  const std::int32_t* const wx = flat.data();
  for (int y0 = 0; y0 < outH; y0 += kShrinkRows) {
    std::array<const std::int32_t*, kShrinkRows> cols{};
    std::array<std::uint8_t*, kShrinkRows> dst{};
    for (int r = 0; r < kShrinkRows; ++r) {
      std::int32_t* const col = down.data() + static_cast<std::ptrdiff_t>(r) * w;
      cols[r] = col;
      const int y = y0 + r;
      dst[r] = y < outH ? out.Row(y) : spare.data();
      if (y >= outH) {
        std::fill_n(col, w, 0);
        continue;
      }
      // Weights (under 4096) and grey values both fit 16 bits, whose products vector code
      // forms fastest.
      const auto& wts = ty.weights[y];
      for (std::size_t k = 0; k < wts.size(); ++k) {
        const auto wt = static_cast<std::int16_t>(wts[k]);
        const std::uint8_t* const src = g.Row(g.rect.y0 + ty.first[y] + static_cast<int>(k));
        if (k == 0) {
          for (int x = 0; x < w; ++x) col[x] = std::int32_t{wt} * std::int16_t{src[x]};
        } else {
          for (int x = 0; x < w; ++x) col[x] += std::int32_t{wt} * std::int16_t{src[x]};
        }
      }
    }
    // A shrink by less than 2 (300 dpi to 1700 px) covers at most three samples per pixel.
    if (n == 3) {
      filterAlong<3>(cols, firstOf, wx, weightSums.data(), n, dst, outW);
    } else {
      filterAlong<0>(cols, firstOf, wx, weightSums.data(), n, dst, outW);
    }
  }
  return out;
}

Gray transposeGray(const Gray& g) { return transposedColumns(g, 0, g.rect.Width()); }

double templateAngle(bool transposed, bool rev) {
  if (transposed) return rev ? 90 : 270;
  return rev ? 180 : 0;
}

bool agrees(templateCache& cache, std::span<const double> p, const parse& read) {
  const levels lv = levelsP5(p);
  const double threshold = read.kind == 1 ? lv.paper - 0.3 * (lv.paper - lv.ink) : (lv.ink + lv.paper) / 2;
  const std::optional<inkSpan> ext = inkExtentAt(p, threshold);
  if (!ext) return false;
  const int tolerance = read.syms.size() >= 8 && read.fixed.empty() ? 1 : 0;
  const double span = ext->b - ext->a;

  auto trial = [&](double s, double d) {
    symbolWalk w;
    if (read.kind == 1) {
      const double m = (span - 2 * d) / ((3 * read.ratio + 7) * read.n - 1);
      const auto t = cache.get39({m, read.ratio, s, d, lv.ink, lv.paper}, buildTemplates39);
      w = matchCode39(p, ext->a + d, *t, ext->b);
    } else {
      const double m = (span - 2 * d) / (11 * read.n + 13);
      const auto t = cache.get({m, s, d, lv.ink, lv.paper, read.ncc}, buildTemplates);
      w = matchCode128(p, ext->a + d, *t, ext->b);
    }
    return w.syms.size() == read.syms.size() && differences(w.syms, read.syms, read.fixed) <= tolerance;
  };

  if (trial(read.sig, read.dil)) return true;
  for (double s : kBlurs) {
    for (double d : kInkSpreads) {
      if (s == read.sig && d == read.dil) continue;
      if (trial(s, d)) return true;
    }
  }
  return false;
}

namespace {

// Row bands of a region that share no pixels: thirds, halves of a low region, or for a region
// under 8 rows as many rows just above and just below it.
std::vector<std::pair<int, int>> separateBands(const Gray& g, const region& r) {
  const int h = r.y1 - r.y0;
  if (h >= 12) return {{r.y0, r.y0 + h / 3}, {r.y0 + h / 3, r.y0 + 2 * h / 3}, {r.y0 + 2 * h / 3, r.y1}};
  if (h >= 8) return {{r.y0, r.y0 + h / 2}, {r.y0 + h / 2, r.y1}};
  return {{std::max(r.y0 - h, 0), r.y0}, {r.y1, std::min(r.y1 + h, g.rect.Height())}};
}

}  // namespace

bool confirmed(templateCache& cache, const Gray& g, const region& r, bool rev, const parse& read) {
  int agreeing = 0;
  for (const auto& [y0, y1] : separateBands(g, r)) {
    if (y1 - y0 < 2) continue;
    if (agrees(cache, bandProfile(g, r, y0, y1, rev), read)) ++agreeing;
  }
  if (agreeing >= 2) return true;
  return agreeing == 1 && read.kind == 0 && read.fixed.empty() && read.margin >= kSingleBandMargin;
}

int strayEdges(std::span<const double> p, const parse& read) {
  const levels lv = levelsP5(p);
  const double mid = (lv.ink + lv.paper) / 2;
  const std::optional<inkSpan> ext = inkExtentAt(p, mid);
  if (!ext || read.syms.empty()) return std::numeric_limits<int>::max();
  const double m = (ext->b - ext->a - 2 * read.dil) / (11 * read.n + 13);
  // Where the read puts each edge: ink spread moves a bar's leading edge back and its trailing
  // edge on.
  std::vector<double> falling, rising;
  double x = ext->a + read.dil;
  bool bar = true;
  for (int w : runs128(read.syms)) {
    (bar ? falling : rising).push_back(bar ? x - read.dil : x + read.dil);
    x += w * m;
    bar = !bar;
  }
  rising.push_back(x + read.dil);
  const double tolerance = 0.45 * m + 0.35;
  auto near = [&](const std::vector<double>& edges, double at) {
    return std::any_of(edges.begin(), edges.end(), [&](double e) { return std::abs(e - at) <= tolerance; });
  };
  int stray = 0;
  const int from = std::max(static_cast<int>(std::floor(ext->a)) + 1, 1);
  const int to = std::min(static_cast<int>(std::ceil(ext->b)) + 1, static_cast<int>(p.size()) - 1);
  for (int i = from; i <= to; ++i) {
    const bool wasInk = p[i - 1] <= mid, isInk = p[i] <= mid;
    if (wasInk == isInk) continue;
    const double at = (i - 1) + (p[i - 1] - mid) / (p[i - 1] - p[i]);
    if (!near(isInk ? falling : rising, at)) ++stray;
  }
  return stray;
}

bool looksLikeBars(const barLikeness& b) { return b.bars >= kMinBars && b.inkRatio >= kMinInkRatio; }

barLikeness barLikenessOf(const Gray& g, const region& r) {
  barLikeness b;
  const std::vector<double> p = profile(g, r.x0, r.x1, r.y0, r.y1);
  const levels lv = levelsP5(p);
  if (const std::optional<inkSpan> ext = inkExtent(p, lv.ink, lv.paper)) {
    const barTally t = barCount(p, ext->a, ext->b, lv.ink, lv.paper);
    b.bars = t.bars;
    b.inkRatio = t.inkRatio;
  }
  return b;
}

std::optional<symbolWalk> walkWith(templateCache& cache, std::span<const double> p, const parse& read) {
  const levels lv = levelsP5(p);
  const std::optional<inkSpan> ext = inkExtentAt(p, (lv.ink + lv.paper) / 2);
  if (!ext) return std::nullopt;
  const double m = ((ext->b - ext->a) - 2 * read.dil) / (11 * read.n + 13);
  const auto t = cache.get({m, read.sig, read.dil, lv.ink, lv.paper, read.ncc}, buildTemplates);
  symbolWalk w = matchCode128(p, ext->a + read.dil, *t, ext->b);
  if (!w.stopped || std::abs(w.end - ext->b) >= 2.5) return std::nullopt;
  return w;
}

std::optional<std::vector<int>> readWith(templateCache& cache, std::span<const double> p, const parse& read) {
  auto w = walkWith(cache, p, read);
  if (!w) return std::nullopt;
  return std::move(w->syms);
}

parse vote(templateCache& cache, const Gray& g, const region& r, bool rev, const parse& read) {
  const int h = r.y1 - r.y0;
  if (h < 12 || read.kind != 0) return read;
  const std::pair<int, int> bands[] = {
      {r.y0, r.y1},
      {r.y0, r.y0 + h / 2},
      {r.y0 + h / 2, r.y1},
      {r.y0, r.y0 + h / 3},
      {r.y0 + h / 3, r.y0 + 2 * h / 3},
      {r.y0 + 2 * h / 3, r.y1},
  };
  std::vector<symbolWalk> walks;
  for (const auto& [y0, y1] : bands) {
    auto w = walkWith(cache, bandProfile(g, r, y0, y1, rev), read);
    if (w && static_cast<int>(w->syms.size()) == read.n) walks.push_back(std::move(*w));
  }
  if (walks.size() < 4) return read;

  std::vector<int> voted(read.n);
  int support = 0;
  for (int i = 0; i < read.n; ++i) {
    std::vector<std::pair<int, int>> counts;  // value, count
    for (const symbolWalk& w : walks) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == w.syms[i]; });
      if (it == counts.end()) {
        counts.push_back({w.syms[i], 1});
      } else {
        ++it->second;
      }
    }
    const int own = i < static_cast<int>(read.syms.size()) ? read.syms[i] : -1;
    int winner = own;
    int count = 0;
    for (const auto& [v, c] : counts) {
      if (v == own) count = c;
    }
    for (const auto& [v, c] : counts) {
      if (c > count) {
        winner = v;
        count = c;
      }
    }
    if (count < 2) return read;
    voted[i] = winner;
    support += count;
  }
  const bool startOK = !voted.empty() && voted[0] >= kCode128StartA && voted[0] <= kCode128StartC;
  const double total = static_cast<double>(read.n) * static_cast<double>(walks.size());
  if (!startOK || !checksumOK(voted) || support < 0.6 * total) return read;
  std::optional<std::string> text = decodeText(voted);
  if (!text || !printable(*text)) return read;
  // A majority pieced together from bands none of which read it whole is no read at all; the
  // whole read that has it gives the margins the vote is judged by, like any other read.
  const auto whole = std::find_if(walks.begin(), walks.end(), [&](const symbolWalk& w) { return w.syms == voted; });
  if (whole == walks.end()) return read;

  parse out = read;
  out.syms = std::move(voted);
  out.text = std::move(*text);
  out.trace = whole->trace;
  const marginPair mg = margins(out.trace);
  out.margin = mg.mean;
  out.minMarg = mg.min;
  out.ok = true;
  out.voted = true;
  out.fixed.clear();
  char note[96];
  std::snprintf(note, sizeof note, "VOTED %zu reads support %.2f | ", walks.size(), support / total);
  out.info = note + read.info;
  return out;
}

}  // namespace sablekit::pipeline
