// The template readers on pixels: symbols drawn independently of the readers' own renderer
// (library-encoded bars, area coverage, blur, noise, JPEG), found by region location and read
// from column profiles as the template driver reads them, in both directions and both axes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/code39/code39_reader.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/barcode/template/region.h"
#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;

struct Found {
  std::string text;
  int angle;  // clockwise turn that makes the symbol read left to right
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) { *os << '"' << f.text << "\" at " << f.angle; }

// Reads every candidate region of the page and of its transpose in the template driver's order:
// the standard pass over the forward and then the reversed profile, and only when neither reads,
// the extended pass in the same order. The first accepted read of a region ends its search.
std::vector<Found> readPage(const Gray& page, int kind, std::vector<int> modes = {kModeStandard, kModeExtended}) {
  std::vector<Found> out;
  const Gray transposed = sym::Transpose(page);
  for (const Gray* g : {&page, &transposed}) {
    for (const region& found : regions(*g, 5)) {
      if (found.y1 - found.y0 < 3 || found.x1 - found.x0 < 40) continue;
      const region r = extendRows(*g, found);
      const std::vector<double> forward = profile(*g, r.x0, r.x1, r.y0, r.y1);
      const std::vector<double> backward = reversed(forward);
      templateCache cache;
      [&] {
        for (int mode : modes) {
          for (bool rev : {false, true}) {
            const std::vector<double>& p = rev ? backward : forward;
            parse read = kind == 0 ? decodeCode128(cache, p, Deadline::Unlimited(), mode)
                                   : decodeCode39(cache, p, Deadline::Unlimited(), mode);
            if (!read.ok) continue;
            out.push_back({read.text, g == &page ? (rev ? 180 : 0) : (rev ? 90 : 270)});
            return;
          }
        }
      }();
    }
  }
  return out;
}

struct Symbol {
  const char* text;
  int kind;  // 0 Code 128, 1 Code 39
  double module;
  double ratio;  // Code 39 only
  sym::Damage damage;
};

// The symbol printed with a little ink spread on a page, then scanned with damage.
Gray scanned(const Symbol& s, int pageWidth = 500, int pageHeight = 160, int x = 40, int y = 40) {
  sym::Print print;
  print.module = s.module;
  print.height = 40;
  print.offset = 0.3;
  print.inkSpread = 0.15;
  auto runs = s.kind == 0 ? sym::Code128Runs(s.text) : sym::Code39Runs(s.text, s.ratio);
  Gray page = pages::BlankGray(pageWidth, pageHeight);
  pages::Paste(page, sym::Draw(runs, print), x, y);
  return sym::Degrade(page, s.damage);
}

const char* format(int kind) { return kind == 0 ? "Code128" : "Code39"; }

void expectOnly(const std::vector<Found>& got, const Found& want, const std::string& name) {
  EXPECT_FALSE(got.empty()) << name;
  for (const Found& f : got) EXPECT_EQ(f, want) << name << ": read " << f.text << " at " << f.angle;
}

TEST(TemplateReading, ReadsTinyBlurredSymbolsTheLibraryMisses) {
  for (const Symbol& s : std::vector<Symbol>{
           {"QP-2026-0042", 0, 1.1, 0, {0.4, 4, 60, 7}},
           {"INV 77813", 0, 1.2, 0, {0.6, 4, 75, 8}},
           {"INV 77813", 0, 1.3, 0, {0.8, 4, 90, 9}},
           {"QP-2026-0042", 0, 1.5, 0, {0.8, 4, 75, 10}},
           {"QP2026", 1, 1.1, 2.2, {0.5, 4, 70, 11}},
           {"INV-778", 1, 1.2, 2.2, {0.5, 4, 70, 12}},
           {"QP2026", 1, 1.4, 2.8, {0.8, 4, 70, 13}},
       }) {
    const std::string name = std::string(s.text) + " at " + std::to_string(s.module) + " px";
    Gray page = scanned(s);
    EXPECT_EQ(sym::LibraryRead(page, format(s.kind)), std::nullopt) << name;
    expectOnly(readPage(page, s.kind), {s.text, 0}, name);
  }
}

TEST(TemplateReading, VerticalAndReversedSymbolsReportTheirAngle) {
  const Symbol s = {"QP-2026-0042", 0, 2.0, 0, {0.5, 3, 85, 3}};
  const Gray page = scanned(s, 420, 140, 30, 30);
  struct Case {
    const char* name;
    Gray g;
    int angle;
  };
  for (const auto& c : std::vector<Case>{
           {"upright", page, 0},
           {"upside down", sym::Rotate180(page), 180},
           {"reading top to bottom", sym::Transpose(page), 270},
           {"reading bottom to top", sym::Transpose(sym::Rotate180(page)), 90},
       }) {
    expectOnly(readPage(c.g, 0), {s.text, c.angle}, c.name);
  }
}

TEST(TemplateReading, BlackScannerEdgeInThePartialLastCellColumn) {
  const Symbol s = {"EDGE-1700", 0, 1.2, 0, {0.5, 3, 80, 5}};
  Gray page = scanned(s, 1700, 300, 1300, 120);
  sym::Fill(page, {1697, 0, 1700, 300}, 5);
  expectOnly(readPage(page, 0), {s.text, 0}, "edge");
}

TEST(TemplateReading, ThinLabelOnAScannedA4Page) {
  // 200 dpi: 1654 px wide, so the last cell column is partial and the scanner's dark frame lies in it.
  pages::Image page = pages::ScannedPage({.dpi = 200}, 40);
  sym::Print print;
  print.module = 1.2;
  print.inkSpread = 0.15;
  const Gray label = sym::Degrade(sym::Draw(sym::Code128Runs("INV-2026-0042"), print), {0.5, 3, 0, 4});
  pages::Paste(page, label, 1000, 100);
  const Gray& g = std::get<Gray>(page);
  EXPECT_EQ(sym::LibraryRead(g, "Code128"), std::nullopt);
  EXPECT_EQ(readPage(g, 0, {kModeStandard}), (std::vector<Found>{{"INV-2026-0042", 0}}));
}

TEST(TemplateReading, NoFalseReadsOnTextOrNearMisses) {
  // Pages of text-like strokes. Only the standard pass is held to this: the extended pass tries
  // far more models, and a chance checksum among them is what the driver's confirmation over
  // other row bands is there to reject.
  for (unsigned seed : {42u, 43u}) {
    Gray text = pages::BlankGray(700, 400);
    sym::Scribble(text, {20, 10, 680, 390}, seed);
    text = sym::Degrade(text, {0.6, 3, 75, seed});
    EXPECT_EQ(readPage(text, 0, {kModeStandard}), std::vector<Found>{}) << seed;
    EXPECT_EQ(readPage(text, 1, {kModeStandard}), std::vector<Found>{}) << seed;
  }

  // A Code 128 symbol whose check symbol is wrong: the checksum rejects it.
  std::vector<int> syms = sym::Code128ValuesB("QP-55555");
  syms.back() = (syms.back() + 17) % 103;
  std::vector<double> runs;
  for (int r : runs128(syms)) runs.push_back(r);
  sym::Print print;
  print.module = 2;
  Gray page = pages::BlankGray(500, 160);
  pages::Paste(page, sym::Draw(runs, print), 40, 40);
  page = sym::Degrade(page, {0.5, 3, 85, 2});
  EXPECT_EQ(readPage(page, 0), std::vector<Found>{});
  EXPECT_EQ(sym::LibraryRead(page, "Code128"), std::nullopt);
}

}  // namespace
}  // namespace sablekit::pipeline
