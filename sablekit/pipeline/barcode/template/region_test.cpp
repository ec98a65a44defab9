#include "sablekit/pipeline/barcode/template/region.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;

// Vertical stripes 2 px black, 2 px white over [x0, x1) × [y0, y1).
void stripes(Gray& g, int x0, int x1, int y0, int y1) {
  for (int x = x0; x < x1; x += 4) sym::Fill(g, {x, y0, std::min(x + 2, x1), y1}, 0);
}

Gray symbolPiece(std::string_view text, double module, int height) {
  sym::Print print;
  print.module = module;
  print.height = height;
  print.quiet = 0;
  return sym::Draw(sym::Code128Runs(text), print);
}

bool covers(const region& r, int x0, int x1, int y0, int y1) {
  return r.x0 <= x0 && r.x1 >= x1 && r.y0 >= y0 && r.y1 <= y1 && r.y0 < r.y1;
}

TEST(Regions, NothingOnBlankTinyOrFaintImages) {
  EXPECT_TRUE(regions(pages::BlankGray(300, 200), 5).empty());
  Gray narrow = pages::BlankGray(2, 100);
  stripes(narrow, 0, 2, 0, 100);
  EXPECT_TRUE(regions(narrow, 5).empty());
  EXPECT_TRUE(regions(pages::BlankGray(100, 2, 0), 5).empty());
  Gray empty;
  EXPECT_TRUE(regions(empty, 5).empty());
  // A pixel buffer shorter than its rectangle promises is not read at all.
  Gray truncated = pages::BlankGray(100, 100);
  truncated.pix.resize(50);
  EXPECT_TRUE(regions(truncated, 5).empty());
  EXPECT_TRUE(profile(truncated, 0, 10, 0, 10).empty());
}

TEST(Regions, GradientThresholdIsAQuarterOfThe99thPercentileAtLeast12) {
  Gray faint = pages::BlankGray(400, 200, 230);
  pages::Paste(faint, sym::Degrade(symbolPiece("FAINT-01", 2, 120), {}), 20, 40);
  for (auto& p : faint.pix) p = static_cast<std::uint8_t>(200 + p * 30 / 255);  // contrast under 48
  EXPECT_EQ(cellScores(faint).threshold, 12);

  Gray busy = pages::BlankGray(400, 200);
  stripes(busy, 0, 400, 0, 200);  // every sampled gradient is 255
  EXPECT_EQ(cellScores(busy).threshold, 255 / 4);
}

TEST(Regions, CellScoresRewardVerticalBarsAndPenaliseHorizontalEdges) {
  Gray g = pages::BlankGray(64, 64);
  stripes(g, 16, 32, 0, 64);          // cell (1, y): vertical bars
  sym::Fill(g, {34, 24, 46, 26}, 0);  // cell (2, 1): a short horizontal rule
  cellGrid grid = cellScores(g);
  ASSERT_EQ(grid.cw, 4);
  ASSERT_EQ(grid.ch, 4);
  EXPECT_GE(grid.scores[1 * 4 + 1], 16 * 16 * 2 * 9 / 10);  // +2 on nearly every pixel
  EXPECT_LT(grid.scores[1 * 4 + 2], 0);
  EXPECT_EQ(grid.scores[1 * 4 + 3], 0);
}

TEST(Regions, EqualScoresTopRowFirstThenLeftColumn) {
  Gray g = pages::BlankGray(400, 200);
  stripes(g, 192, 256, 32, 48);  // cell row 2, right
  stripes(g, 48, 112, 80, 96);   // cell row 5
  stripes(g, 48, 112, 32, 48);   // cell row 2, left
  auto rs = regions(g, 5);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].score, rs[1].score);
  EXPECT_EQ(rs[1].score, rs[2].score);
  // One cell row of 16 keeps its middle rows 3..12; 10 px of margin beyond the bar columns.
  EXPECT_EQ(rs[0], (region{37, 121, 35, 45, rs[0].score}));
  EXPECT_EQ(rs[1], (region{181, 265, 35, 45, rs[0].score}));
  EXPECT_EQ(rs[2], (region{37, 121, 83, 93, rs[0].score}));
  EXPECT_EQ(regions(g, 2).size(), 2u);
}

TEST(Regions, NarrowTextureYieldsNoRegionAndIsNotPickedAgain) {
  Gray g = pages::BlankGray(300, 100);
  stripes(g, 100, 130, 16, 64);  // 30 px of bars: too narrow
  EXPECT_TRUE(regions(g, 5).empty());
  stripes(g, 200, 260, 16, 64);
  auto rs = regions(g, 5);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(covers(rs[0], 200, 258, 16, 64));
}

TEST(Regions, QuietZoneMarginIsClippedToTheImage) {
  Gray g = pages::BlankGray(120, 48);
  stripes(g, 4, 116, 16, 32);  // bar columns 3..114
  auto rs = regions(g, 5);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].x0, 0);
  EXPECT_EQ(rs[0].x1, 120);
}

TEST(ColumnExtent, BridgesGapsOfUpToSixteenNonBarColumns) {
  for (int gap : {18, 19}) {
    Gray g = pages::BlankGray(240, 20);
    stripes(g, 20, 58, 0, 20);                   // last black column 57
    stripes(g, 58 + gap, 58 + gap + 40, 0, 20);  // white columns 58 .. 57 + gap
    columnSpan s = columnExtent(g, 0, 20, 12, 30, 12);
    EXPECT_EQ(s.x0, 19) << gap;
    int rightEnd = gap == 18 ? 58 + gap + 37 + 1 : 58;  // the column after the last black one
    EXPECT_EQ(s.x1, rightEnd + 1) << gap;
  }
}

TEST(ColumnExtent, SeedInAPartialLastCellIsNeverReadOutsideTheImage) {
  // A 1700-px page: the last cell column holds x 1696..1699, its centre 1704 lies outside.
  Gray g = pages::BlankGray(1700, 64);
  sym::Fill(g, {1697, 0, 1700, 64}, 0);  // the scanner's black edge
  columnSpan s = columnExtent(g, 0, 64, 12, 1704, 12);
  EXPECT_EQ(s.x0, 1696);
  EXPECT_EQ(s.x1, 1705);
  // Far outside on either side: nothing is found and nothing is read.
  EXPECT_EQ(columnExtent(g, 0, 64, 12, 100000, 12).x0, 100000);
  EXPECT_EQ(columnExtent(g, 0, 64, 12, -50, 12).x1, -49);
}

TEST(Regions, ComposedPageWithBorderRulesAndTwoSymbols) {
  Gray page = pages::BlankGray(1700, 900);
  sym::Fill(page, {1697, 0, 1700, 900}, 0);                                // black edge in the partial last cell column
  sym::Fill(page, {0, 0, 1700, 3}, 0);                                     // and along the top
  for (int y : {150, 450, 800}) sym::Fill(page, {40, y, 1600, y + 2}, 0);  // table rules
  for (int x : {40, 800, 1600}) sym::Fill(page, {x, 150, x + 2, 802}, 0);
  Gray first = symbolPiece("INV-2026-0042", 2, 80);
  Gray second = symbolPiece("QP7731", 3, 100);
  pages::Paste(page, first, 200, 250);
  pages::Paste(page, second, 900, 600);
  auto rs = regions(page, 5);
  ASSERT_EQ(rs.size(), 2u);
  const region* r1 = covers(rs[0], 200, 200 + first.rect.Width(), 250, 330) ? &rs[0] : &rs[1];
  const region* r2 = r1 == &rs[0] ? &rs[1] : &rs[0];
  EXPECT_TRUE(covers(*r1, 200, 200 + first.rect.Width(), 250, 330));
  EXPECT_TRUE(covers(*r2, 900, 900 + second.rect.Width(), 600, 700));
  for (const region& r : rs) {
    EXPECT_GE(r.x0, 0);
    EXPECT_LE(r.x1, 1700);
  }
}

TEST(Regions, VerticalSymbolIsFoundInTheTransposedPage) {
  Gray page = pages::BlankGray(600, 800);
  Gray piece = symbolPiece("VERT-99", 2, 70);
  pages::Paste(page, sym::Transpose(piece), 250, 200);
  auto rs = regions(sym::Transpose(page), 5);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(covers(rs[0], 200, 200 + piece.rect.Width(), 250, 320));
  // On the page itself only the bar ends make texture, far weaker than the bars.
  for (const region& r : regions(page, 5)) EXPECT_LT(r.score, rs[0].score / 2);
}

TEST(ExtendRows, GrowsOverCorrelatedRowsUpToThreeTimesTheHeight) {
  Gray g = pages::BlankGray(300, 120);
  Gray piece = symbolPiece("ROWS-1", 2, 60);  // bars on rows 16..75
  pages::Paste(g, piece, 20, 16);
  const int x0 = 10, x1 = 30 + piece.rect.Width();
  struct Case {
    region in, want;
  };
  for (auto c : std::vector<Case>{
           {{x0, x1, 40, 50, 7}, {x0, x1, 20, 50, 7}},            // upward first, stops at 3 × 10 rows
           {{x0, x1, 20, 60, 7}, {x0, x1, 16, 76, 7}},            // the paper rows around stop it
           {{x0, x1, 80, 100, 7}, {x0, x1, 80, 100, 7}},          // flat profile: unchanged
           {{x0, x0 + 39, 20, 60, 7}, {x0, x0 + 39, 20, 60, 7}},  // narrower than 40
           {{x0, x1, 60, 60, 7}, {x0, x1, 60, 60, 7}},            // no rows
       }) {
    EXPECT_EQ(extendRows(g, c.in), c.want) << c.in.y0 << ".." << c.in.y1;
  }
}

TEST(Profile, ColumnMeans) {
  Gray g = pages::BlankGray(10, 4);
  sym::Fill(g, {2, 0, 3, 2}, 55);
  auto p = profile(g, 1, 4, 0, 4);
  EXPECT_EQ(p, (std::vector<double>{255, 155, 255}));
  EXPECT_TRUE(profile(g, 5, 11, 0, 4).empty());
  EXPECT_TRUE(profile(g, 5, 5, 0, 4).empty());
}

}  // namespace
}  // namespace sablekit::pipeline
