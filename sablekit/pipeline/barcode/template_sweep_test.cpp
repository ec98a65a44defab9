// The template readers over the sweep images: every read a reader accepts on any candidate
// region, in every mode and direction and with no deadline, is judged by the driver's acceptance
// and set beside the evidence that tells right reads from wrong ones.
//
// QP_TEMPLATE_SWEEP=<file> runs the whole sweep (about an hour of one core in an optimised
// build; QP_SWEEP_SHARD=i/n runs every n-th image from the i-th, so that shards can run side by
// side) and writes one line per read to the file. QP_TEMPLATE_REGIONS=<file> writes the
// bar-likeness of every candidate region of the sweep and of text pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code39/code39_reader.h"
#include "sablekit/pipeline/barcode/template_driver.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/image/gray.h"
#include "testing/pages/pages.h"
#include "testing/symbols/fixtures.h"

namespace sablekit::pipeline {
namespace {

namespace sym = qp_testing::symbols;

TEST(TemplateSweep, ReadsAndTheirEvidence) {
  const char* path = std::getenv("QP_TEMPLATE_SWEEP");
  if (path == nullptr) GTEST_SKIP() << "QP_TEMPLATE_SWEEP=<file> runs the sweep";
  std::ofstream out(path);
  out << "right kind voted minMarg margin fixed ncc confirmed stray text | image\n";
  // QP_SWEEP_SHARD=i/n: only every n-th image from the i-th.
  int shard = 0, shards = 1, index = -1;
  if (const char* sh = std::getenv("QP_SWEEP_SHARD")) std::sscanf(sh, "%d/%d", &shard, &shards);
  sym::ForEachSweepImage([&](const sym::SweepImage& s) {
    if (++index % shards != shard) return;
    const Gray& g0 = s.page;
    const Gray gt = transposeGray(g0);
    std::vector<templateCand> cands;
    for (const Gray* img : {&g0, &gt}) {
      for (const region& r : regions(*img, 5)) cands.push_back({img, r});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.r.score > b.r.score; });
    if (cands.size() > 5) cands.resize(5);
    templateCache cache;
    for (const templateCand& c : cands) {
      if (c.r.y1 - c.r.y0 < 3 || c.r.x1 - c.r.x0 < 40) continue;
      const region grown = extendRows(*c.g, c.r);
      const std::vector<double> fwd = profile(*c.g, grown.x0, grown.x1, grown.y0, grown.y1);
      for (bool rev : {false, true}) {
        const std::vector<double> p = rev ? reversed(fwd) : fwd;
        for (int mode : {kModeStandard, kModeExtended}) {
          for (parse r : {decodeCode128(cache, p, Deadline::Unlimited(), mode),
                          decodeCode39(cache, p, Deadline::Unlimited(), mode)}) {
            if (!r.ok && r.structOK && r.kind == 0 && r.margin > 1.3) r = vote(cache, *c.g, grown, rev, r);
            if (!r.ok) continue;
            const std::string type = r.kind == 0 ? "Code128" : "Code39Standard";
            const bool right = type == s.printed.type && r.text == s.printed.text;
            char line[512];
            std::snprintf(line, sizeof line, "%d %d %d %.3f %.3f %d %d %d %d %s | %s\n", right, r.kind, r.voted,
                          r.minMarg, r.margin, !r.fixed.empty(), r.ncc, confirmed(cache, *c.g, grown, rev, r),
                          r.kind == 0 ? strayEdges(p, r) : -1, r.text.c_str(), s.name.c_str());
            out << line << std::flush;
          }
        }
      }
    }
  });
}

// The candidate regions of the sweep images and of text pages, each with its bar-likeness and
// whether it lies on the symbol.
TEST(TemplateSweep, RegionsAndTheirBarLikeness) {
  const char* path = std::getenv("QP_TEMPLATE_REGIONS");
  if (path == nullptr) GTEST_SKIP() << "QP_TEMPLATE_REGIONS=<file> runs the sweep";
  std::ofstream out(path);
  out << "symbol bars inkRatio h | image\n";
  auto visit = [&](const std::string& name, const Gray& g0, const Rect& symbol) {
    const Gray gt = transposeGray(g0);
    for (const Gray* img : {&g0, &gt}) {
      for (const region& r : regions(*img, 5)) {
        if (r.y1 - r.y0 < 3 || r.x1 - r.x0 < 40) continue;
        const region grown = extendRows(*img, r);
        const int cx = (grown.x0 + grown.x1) / 2, cy = (grown.y0 + grown.y1) / 2;
        const bool on = img == &g0 && cx >= symbol.x0 && cx < symbol.x1 && cy >= symbol.y0 && cy < symbol.y1;
        const barLikeness b = barLikenessOf(*img, grown);
        char line[512];
        std::snprintf(line, sizeof line, "%d %d %.2f %d | %s\n", on, b.bars, b.inkRatio, grown.y1 - grown.y0,
                      name.c_str());
        out << line;
      }
    }
  };
  for (int dpi : {200, 300}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      visit("text page " + std::to_string(dpi) + " dpi", grayOf(qp_testing::pages::TextPage({.dpi = dpi, .seed = seed})),
            Rect{});
    }
  }
  sym::ForEachSweepImage([&](const sym::SweepImage& s) { visit(s.name, s.page, s.symbol); });
}

}  // namespace
}  // namespace sablekit::pipeline
