#include "sablekit/pipeline/barcode/code39/code39_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "sablekit/pipeline/barcode/code39/code39_templates.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/barcode/template/reader_common.h"

namespace sablekit::pipeline {
namespace {

constexpr int kMaxChars = 60;

struct scored {
  cand39 c;
  double score = 0;
};

class Search {
 public:
  Search(templateCache& cache, std::span<const double> p, double a, double b, double ink, double paper)
      : cache_(cache), p_(p), a_(a), b_(b), ink_(ink), paper_(paper) {}

  parse attempt(const cand39& c, double sigma, double dil) const;

  void offer(parse r) {
    if (r.score < best_.score) best_ = std::move(r);
  }
  parse best(const char* prefix) const {
    parse r = best_;
    r.info.insert(0, prefix);
    return r;
  }

 private:
  templateCache& cache_;
  std::span<const double> p_;
  double a_, b_, ink_, paper_;
  parse best_ = emptyParse(1);
};

parse Search::attempt(const cand39& c, double sigma, double dil) const {
  const double span = b_ - a_;
  const double m = (span - 2 * dil) / ((3 * c.r + 7) * c.n - 1);
  const auto set = cache_.get39({m, c.r, sigma, dil, ink_, paper_}, buildTemplates39);
  const templates39& t = *set;
  symbolWalk w = matchCode39(p_, a_ + dil, t, b_);
  if (w.syms.empty()) return emptyParse(1);

  parse r;
  r.kind = 1;
  r.n = c.n;
  r.ratio = c.r;
  r.sig = sigma;
  r.dil = dil;
  double sum = 0;
  for (const symMatch& s : w.trace) sum += s.best;
  r.score = sum / w.trace.size();
  const marginPair mg = margins(w.trace);
  r.margin = mg.mean;
  r.minMarg = mg.min;
  const double q = r.score / ((paper_ - ink_) * (paper_ - ink_));

  const int count = static_cast<int>(w.syms.size());
  const bool structure = w.stopped && count == c.n && c.n >= 6 && std::abs(w.end - b_) < 1.5 &&
                         w.syms.front() == kCode39Star && w.syms.back() == kCode39Star;
  bool innerStar = false;
  for (int i = 1; i + 1 < count; ++i) {
    r.text += kCode39Chars[w.syms[i]];
    innerStar = innerStar || w.syms[i] == kCode39Star;
  }
  r.ok = structure && q < 0.06 && r.margin > 1.3 && r.minMarg > 1.1 && !innerStar;
  r.info.append("N=").append(std::to_string(c.n)).append(" r=").append(fixedReal(c.r, 1));
  r.info.append(" m=").append(fixedReal(m, 3)).append(" s=").append(fixedReal(sigma, 2));
  r.info.append(" d=").append(fixedReal(dil, 1)).append(" syms=").append(std::to_string(count));
  r.info.append(" stopped=").append(yesNo(w.stopped)).append(" end=").append(fixedReal(w.end, 1));
  r.info.append("/").append(fixedReal(b_, 1)).append(" q=").append(fixedReal(q, 3));
  r.info.append(" margin=").append(fixedReal(r.margin, 2)).append("/").append(fixedReal(r.minMarg, 2));
  r.info.append(" fixed=[]");
  r.syms = std::move(w.syms);
  r.trace = std::move(w.trace);
  return r;
}

}  // namespace

symbolWalk matchCode39(std::span<const double> p, double start, const templates39& t, double end) {
  symbolWalk w;
  const int n = static_cast<int>(p.size());
  const double m = t.md.m;
  double pos = start;
  for (;;) {
    bestTwo top;
    const bool atStart = w.syms.empty();
    for (double o : kPhaseOffsets) {
      const auto win = windowAt(pos + o, t.nf, t.width, n);
      if (!win) continue;
      for (int c = atStart ? kCode39Star : 0; c <= kCode39Star; ++c) {
        const double d = ssdN(p.data() + win->i0, t.pat(win->k, c).data(), t.width) / t.width;
        top.offer(d, c, o);
      }
    }
    if (top.bestSym < 0) return w;

    w.syms.push_back(top.bestSym);
    w.trace.push_back({top.bestSym, top.best, top.second, top.secondSym});
    if (!atStart && top.bestSym == kCode39Star) {
      const double stopEnd = pos + top.bestOff + t.charW;
      if (std::abs(stopEnd - end) < 2.5) {
        w.stopped = true;
        w.end = stopEnd;
        return w;
      }
    }
    if (static_cast<int>(w.syms.size()) > kMaxChars) return w;

    pos = pos + top.bestOff + t.symW;
    if (auto e = edgeNear(p, pos - t.md.dil, 0.45 * m, t.md.ink, t.md.paper)) pos = *e + t.md.dil;
  }
}

double ratioEstimate(std::span<const double> p, double ink, double paper, double a, double b) {
  const double mid = (ink + paper) / 2;
  const int from = std::max(static_cast<int>(a), 0);
  const int to = std::min(static_cast<int>(b), static_cast<int>(p.size()) - 1);
  std::vector<int> runs;
  for (int i = from; i <= to; ++i) {
    const bool isInk = p[i] <= mid;
    if (i == from || isInk != (p[i - 1] <= mid)) {
      runs.push_back(1);
    } else {
      ++runs.back();
    }
  }
  if (runs.size() < 10) return 2.5;
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  double narrow = 0, wide = 0;
  for (std::size_t i = 0; i < (6 * n) / 10; ++i) narrow += runs[i];
  narrow /= static_cast<double>((6 * n) / 10);
  for (std::size_t i = (7 * n) / 10; i < n; ++i) wide += runs[i];
  wide /= static_cast<double>(n - (7 * n) / 10);
  return std::clamp(wide / narrow, 1.8, 3.2);
}

candidates39 code39Candidates(double span, int nEst, double rEst) {
  std::array<double, 4> ratios = kCode39Ratios;
  std::stable_sort(ratios.begin(), ratios.end(),
                   [rEst](double x, double y) { return std::abs(x - rEst) < std::abs(y - rEst); });
  candidates39 out;
  for (std::size_t ri = 0; ri < ratios.size(); ++ri) {
    const double r = ratios[ri];
    for (int n = 3; n <= 40; ++n) {
      const double m = span / ((3 * r + 7) * n - 1);
      if (m < 0.8 || m > 6.0) continue;
      const bool near = ri < 2 && n >= nEst - 1 && n <= nEst + 2;
      (near ? out.near : out.far).push_back({n, r});
    }
  }
  return out;
}

parse decodeCode39(templateCache& cache, std::span<const double> p, const Deadline& deadline, int mode) {
  const levels lv = levelsP5(p);
  // Faint bars count as ink for the extent; the bar count below uses the middle level.
  const std::optional<inkSpan> ext = inkExtentAt(p, lv.paper - 0.3 * (lv.paper - lv.ink));
  if (!ext) return emptyParse(1);
  const double a = ext->a, b = ext->b, span = b - a;
  const barTally tally = barCount(p, a, b, lv.ink, lv.paper);
  const int nEst = tally.bars / 5;
  const double rEst = ratioEstimate(p, lv.ink, lv.paper, a, b);
  const candidates39 cands = code39Candidates(span, nEst, rEst);
  const std::vector<cand39>& list = mode == kModeStandard ? cands.near : cands.far;
  if (list.empty()) return emptyParse(1);

  const double rq = 3 * rEst + 7;
  const double dEst = (tally.inkRatio - 0.55) * rq * (span / (std::max(nEst, 3) * rq - 1)) / 10;
  const std::array<double, 6> dils = orderDils(dEst);

  Search search(cache, p, a, b, lv.ink, lv.paper);
  std::vector<scored> records;
  for (const cand39& c : list) {
    if (deadline.Passed()) return search.best("BUDGET ");
    parse r = search.attempt(c, kBlurs[0], dils[0]);
    if (r.ok) return r;
    records.push_back({c, r.score});
    search.offer(std::move(r));
  }
  std::stable_sort(records.begin(), records.end(), [](const scored& x, const scored& y) { return x.score < y.score; });
  if (records.size() > 3) records.resize(3);

  for (const scored& rec : records) {
    if (rec.score > 1.3 * records.front().score) break;
    for (double sigma : kBlurs) {
      for (double d : dils) {
        if (sigma == kBlurs[0] && d == dils[0]) continue;  // the cheap stage tried it
        if (deadline.Passed()) return search.best("BUDGET ");
        parse r = search.attempt(rec.c, sigma, d);
        if (r.ok) return r;
        search.offer(std::move(r));
      }
    }
  }
  return search.best("TOP(rejected) ");
}

}  // namespace sablekit::pipeline
