#include "sablekit/pipeline/barcode/code128/code128_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/code128/code128_templates.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/barcode/template/reader_common.h"

namespace sablekit::pipeline {
namespace {

constexpr int kMaxSymbols = 60;

bool isStart(int s) { return s >= kCode128StartA && s <= kCode128StartC; }

// The ratio by which the runner-up trails; ties and zero distances cannot make NaN.
double certainty(const symMatch& t) {
  if (t.best > 0) return t.second / t.best;
  return t.second > 0 ? kInf : 1;
}

struct scored {
  int n = 0;
  double score = 0;
};

class Search {
 public:
  Search(templateCache& cache, std::span<const double> p, const Deadline& deadline, double a, double b, double ink,
         double paper)
      : cache_(cache), p_(p), deadline_(deadline), a_(a), b_(b), ink_(ink), paper_(paper) {}

  parse attempt(int n, double sigma, double dil, bool ncc) const;

  // Returns the accepted read, if any; `ranking` receives (count, score) sorted by score.
  std::optional<parse> cheapPass(std::span<const int> counts, double dil, bool ncc, std::vector<scored>& ranking) {
    ranking.clear();
    for (int n : counts) {
      if (deadline_.Passed()) break;
      parse r = attempt(n, kBlurs[0], dil, ncc);
      if (r.ok) return r;
      double score = r.score;
      offer(std::move(r));
      ranking.push_back({n, score});
    }
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const scored& x, const scored& y) { return x.score < y.score; });
    return std::nullopt;
  }

  std::optional<parse> fullSearch(int n, std::span<const double> dils, bool ncc) {
    for (double sigma : kBlurs) {
      for (double d : dils) {
        if (sigma == kBlurs[0] && d == dils[0]) continue;  // the cheap pass tried it
        if (deadline_.Passed()) return std::nullopt;
        parse r = attempt(n, sigma, d, ncc);
        if (r.ok) return r;
        offer(std::move(r));
      }
    }
    return std::nullopt;
  }

  void offer(parse r) {
    if ((r.structOK && (!best_.structOK || r.margin > best_.margin)) ||
        (!r.structOK && !best_.structOK && r.score < best_.score)) {
      best_ = std::move(r);
    }
  }

  parse best(const char* prefix) const {
    parse r = best_;
    r.info.insert(0, prefix);
    return r;
  }
  const parse& bestSoFar() const { return best_; }
  void restore(parse r) { best_ = std::move(r); }

 private:
  templateCache& cache_;
  std::span<const double> p_;
  const Deadline& deadline_;
  double a_, b_, ink_, paper_;
  parse best_ = emptyParse(0);
};

parse Search::attempt(int n, double sigma, double dil, bool ncc) const {
  const double span = b_ - a_;
  const model md{(span - 2 * dil) / (11 * n + 13), sigma, dil, ink_, paper_, ncc};
  const auto set = cache_.get(md, buildTemplates);
  const templates& t = *set;
  symbolWalk w = matchCode128(p_, a_ + dil, t, b_);
  if (w.syms.empty()) return emptyParse(0);

  parse r;
  r.kind = 0;
  r.n = n;
  r.sig = sigma;
  r.dil = dil;
  r.ncc = ncc;
  double sum = 0;
  for (const symMatch& s : w.trace) sum += s.best;
  r.score = sum / w.trace.size();
  marginPair mg = margins(w.trace);
  r.margin = mg.mean;
  r.minMarg = mg.min;
  r.structOK =
      w.stopped && static_cast<int>(w.syms.size()) == n && n >= 4 && std::abs(w.end - b_) < 1.5 && isStart(w.syms[0]);

  if (r.structOK && !checksumOK(w.syms)) {
    // Single-symbol correction: the least certain symbols may have been their runner-up.
    std::vector<int> candidates;
    for (int i = 1; i < n; ++i) {
      if (w.trace[i].secondSym != -1) candidates.push_back(i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](int x, int y) { return certainty(w.trace[x]) < certainty(w.trace[y]); });
    if (candidates.size() > 3) candidates.resize(3);
    const double base = seqSSD(p_, a_ + dil, b_, runs128(w.syms), md);
    for (int i : candidates) {
      const int old = w.syms[i];
      w.syms[i] = w.trace[i].secondSym;
      if (checksumOK(w.syms) && seqSSD(p_, a_ + dil, b_, runs128(w.syms), md) < 1.1 * base) {
        r.fixed = {i};
        break;
      }
      w.syms[i] = old;
    }
  }

  std::optional<std::string> text = decodeText(w.syms);
  const bool checksum = checksumOK(w.syms);
  r.text = text.value_or("");
  r.ok = r.structOK && checksum && text && printable(r.text) && ((r.fixed.empty() && !ncc) || r.margin > 1.3);
  r.info.append("N=").append(std::to_string(n)).append(" m=").append(fixedReal(md.m, 3));
  r.info.append(" s=").append(fixedReal(sigma, 2)).append(" d=").append(fixedReal(dil, 1));
  r.info.append(" ncc=").append(yesNo(ncc)).append(" syms=").append(std::to_string(w.syms.size()));
  r.info.append(" stopped=").append(yesNo(w.stopped)).append(" end=").append(fixedReal(w.end, 1));
  r.info.append("/").append(fixedReal(b_, 1)).append(" meanSSD=").append(fixedReal(r.score, 0));
  r.info.append(" margin=").append(fixedReal(r.margin, 2)).append("/").append(fixedReal(r.minMarg, 2));
  r.info.append(" chk=").append(yesNo(checksum)).append(" fixed=").append(positions(r.fixed));
  r.syms = std::move(w.syms);
  r.trace = std::move(w.trace);
  return r;
}

}  // namespace

symbolWalk matchCode128(std::span<const double> p, double start, const templates& t, double end) {
  symbolWalk w;
  const int n = static_cast<int>(p.size());
  const double m = t.md.m;
  const int stopMin = static_cast<int>(std::ceil(13 * m)) + 1;
  std::vector<double> winBuf, stopBuf, tmplBuf;
  double pos = start;
  for (;;) {
    const double first = std::floor(pos) - 1;
    if (!(first >= 0 && first + t.width <= n)) return w;

    bestTwo top;
    double other = kInf;
    const bool atStart = w.syms.empty();
    for (double o : kPhaseOffsets) {
      auto win = windowAt(pos + o, t.nf, t.width, n);
      if (!win) continue;
      const double* x = p.data() + win->i0;
      if (t.md.ncc) x = standardize(p.subspan(win->i0, t.width), t.width, winBuf).data();
      for (int s = 0; s < kCode128SymbolCount; ++s) {
        const double d = t.md.ncc ? nccDist(x, t.patZ(win->k, s).data(), t.width)
                                  : ssdN(x, t.pat(win->k, s).data(), t.width) / t.width;
        if (isStart(s) != atStart) {
          other = std::min(other, d);
          continue;
        }
        top.offer(d, s, o);
      }
    }

    double stopBest = kInf, stopOff = 0;
    for (double o : kPhaseOffsets) {
      auto win = windowAt(pos + o, t.nf, 0, n);
      if (!win) continue;
      const int sw = std::min(t.stopW, n - win->i0);
      if (sw < stopMin) continue;
      double d;
      if (t.md.ncc) {
        auto x = standardize(p.subspan(win->i0, sw), sw, winBuf);
        auto y = standardize(t.stop(win->k), sw, tmplBuf);
        d = nccDist(x.data(), y.data(), sw);
      } else {
        d = ssdN(p.data() + win->i0, t.stop(win->k).data(), sw) / sw;
      }
      if (d < stopBest) {
        stopBest = d;
        stopOff = o;
      }
    }

    if (top.best > stopBest) {
      const double stopEnd = pos + stopOff + 13 * m;
      if (std::abs(stopEnd - end) < 2.5) {
        w.stopped = true;
        w.end = stopEnd;
        return w;
      }
    }
    if (top.bestSym < 0) return w;
    // A start symbol may trail the best non-start symbol by at most 30 %.
    if (atStart && top.best > 1.3 * other) return w;

    w.syms.push_back(top.bestSym);
    w.trace.push_back({top.bestSym, top.best, top.second, top.secondSym});
    if (w.trace.size() >= 4) {
      double sum = 0;
      for (std::size_t i = 0; i + 1 < w.trace.size(); ++i) sum += w.trace[i].best;
      const double mean = sum / (w.trace.size() - 1);
      if (top.best > 6 * mean + (t.md.ncc ? 0.5 : 3000)) return w;
    }

    pos = pos + top.bestOff + 11 * m;
    if (auto e = edgeNear(p, pos - t.md.dil, 0.45 * m, t.md.ink, t.md.paper)) pos = *e + t.md.dil;
    if (static_cast<int>(w.syms.size()) > kMaxSymbols) return w;
  }
}

std::vector<int> candidateCounts128(double span, int nEst) {
  std::vector<int> counts;
  for (int n = 3; n <= 40; ++n) {
    const double m = span / (11 * n + 13);
    if (m >= 0.8 && m <= 6.0) counts.push_back(n);
  }
  auto cost = [nEst](int n) {
    if (n >= nEst) return n - nEst;
    if (n == nEst - 1) return 1;
    return 20 + (nEst - n);
  };
  std::stable_sort(counts.begin(), counts.end(), [&](int x, int y) { return cost(x) < cost(y); });
  return counts;
}

parse decodeCode128(templateCache& cache, std::span<const double> p, const Deadline& deadline, int mode) {
  const levels lv = levelsP5(p);
  const std::optional<inkSpan> ext = inkExtent(p, lv.ink, lv.paper);
  if (!ext) return emptyParse(0);
  const double a = ext->a, b = ext->b, span = b - a;
  const barTally tally = barCount(p, a, b, lv.ink, lv.paper);
  const int nEst = (tally.bars - 4) / 3;

  const std::vector<int> counts = candidateCounts128(span, nEst);
  const std::span<const int> top = std::span<const int>(counts).first(std::min<std::size_t>(counts.size(), 6));
  const std::span<const int> rest = std::span<const int>(counts).subspan(top.size());

  const double dEst = (tally.inkRatio - 0.53) * 11 * (span / (11 * std::max(nEst, 3) + 13)) / 6;
  const std::array<double, 6> dils = orderDils(dEst);

  Search search(cache, p, deadline, a, b, lv.ink, lv.paper);
  std::vector<scored> r1, rc, r2;
  if (auto r = search.cheapPass(top, dils[0], false, r1)) return *r;
  if (mode == kModeCheap) return search.best("CHEAP ");

  const parse beforeNcc = search.bestSoFar();
  if (auto r = search.cheapPass(top, dils[0], true, rc)) return *r;
  search.restore(beforeNcc);

  // An empty ranking (no counts, or the deadline passed at once) leaves nothing to search fully.
  if (mode == kModeStandard && !r1.empty()) {
    if (auto r = search.fullSearch(r1[0].n, dils, false)) return *r;
  }
  if (mode == kModeExtended) {
    if (!rc.empty()) {
      if (auto r = search.fullSearch(rc[0].n, dils, true)) return *r;
    }
    for (std::size_t i = 1; i < 3 && i < r1.size(); ++i) {
      if (auto r = search.fullSearch(r1[i].n, dils, false)) return *r;
    }
    if (auto r = search.cheapPass(rest, dils[0], false, r2)) return *r;
    if (!r2.empty()) {
      if (auto r = search.fullSearch(r2[0].n, dils, false)) return *r;
    }
  }
  return search.best(deadline.Passed() ? "BUDGET " : "TOP(rejected) ");
}

}  // namespace sablekit::pipeline
