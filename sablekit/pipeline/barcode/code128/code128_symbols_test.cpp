#include "sablekit/pipeline/barcode/code128/code128_symbols.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

// The module runs of a Code 128 symbol drawn by the barcode library, one module per pixel.
std::vector<int> writerRuns(const std::string& text) {
  auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Code128).setMargin(0).encode(text, 0, 1);
  std::vector<int> runs;
  bool previous = !matrix.get(0, 0);
  for (int x = 0; x < matrix.width(); ++x) {
    bool bar = matrix.get(x, 0);
    if (bar != previous) runs.push_back(0);
    runs.back()++;
    previous = bar;
  }
  return runs;
}

// The symbol values of a run list, each symbol looked up in our pattern table; -1 when unknown.
std::vector<int> symbolsOf(const std::vector<int>& runs) {
  std::vector<int> syms;
  for (std::size_t i = 0; i + kCode128Stop.size() < runs.size(); i += 6) {
    Code128Pattern p{};
    for (int k = 0; k < 6; ++k) p[k] = static_cast<std::uint8_t>(runs[i + k]);
    auto it = std::find(kCode128Patterns.begin(), kCode128Patterns.end(), p);
    syms.push_back(it == kCode128Patterns.end() ? -1 : static_cast<int>(it - kCode128Patterns.begin()));
  }
  return syms;
}

TEST(Code128Symbols, PatternsAreElevenModulesWithDistinctShapes) {
  for (int s = 0; s < kCode128SymbolCount; ++s) {
    int modules = 0;
    for (auto w : kCode128Patterns[s]) modules += w;
    EXPECT_EQ(modules, 11) << "symbol " << s;
    EXPECT_EQ(std::count(kCode128Patterns.begin(), kCode128Patterns.end(), kCode128Patterns[s]), 1) << "symbol " << s;
  }
}

// The library's own writer draws every symbol value we need: code set C covers 0..99 and the
// starts, code set B the printable characters; our table must read its runs back exactly.
TEST(Code128Symbols, TableReadsTheLibraryWritersSymbols) {
  std::string digits;
  for (int v = 0; v < 100; ++v) digits += std::to_string(v / 10) + std::to_string(v % 10);
  std::string ascii;
  for (char c = ' '; c <= '~'; ++c) ascii += c;

  // The writer takes at most 80 characters at a time.
  const std::vector<std::string> texts = {digits.substr(0, 80),
                                          digits.substr(80, 80),
                                          digits.substr(160),
                                          ascii.substr(0, 48),
                                          ascii.substr(48),
                                          "AB1234567890cd",
                                          "1234AB"};
  for (const std::string& text : texts) {
    auto runs = writerRuns(text);
    ASSERT_GE(runs.size(), 7u + 18u) << text;
    std::vector<int> stop(runs.end() - 7, runs.end());
    EXPECT_EQ(stop, std::vector<int>(kCode128Stop.begin(), kCode128Stop.end())) << text;

    auto syms = symbolsOf(runs);
    ASSERT_EQ(std::count(syms.begin(), syms.end(), -1), 0) << text;
    EXPECT_TRUE(checksumOK(syms)) << text;
    EXPECT_EQ(decodeText(syms), text);
    EXPECT_EQ(runs128(syms), runs) << text;
  }
}

TEST(Code128Symbols, Checksum) {
  struct Case {
    std::vector<int> syms;
    bool ok;
  };
  const Case cases[] = {
      {{104, 33, 34, 35, 1}, true},  // "ABC": 104 + 33 + 2×34 + 3×35 = 310 ≡ 1
      {{104, 33, 34, 35, 2}, false},
      {{104, 33, 34, 1}, false},  // a symbol dropped
      {{105, 105}, false},        // fewer than 3
      {{}, false},
      {{103, 0}, false},
      {{103, 0, 0}, true},  // the sum is taken modulo 103
      {{103, 0, 103}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumOK(c.syms), c.ok) << ::testing::PrintToString(c.syms);
  EXPECT_EQ(code128CheckSymbol(std::vector<int>{104, 33, 34, 35}), 1);
}

TEST(Code128Symbols, DecodeText) {
  struct Case {
    std::vector<int> syms;  // with a check symbol (not verified by decodeText)
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{104, 33, 34, 35, 0}, "ABC"},
      {{105, 12, 34, 100, 33, 0}, "1234A"},              // C, then switch to B
      {{105, 1, 101, 33, 0}, "01A"},                     // C, then switch to A
      {{104, 33, 99, 12, 34, 0}, "A1234"},               // B, then switch to C
      {{103, 33, 73, 100, 65, 0}, "A\ta"},               // A: control character; switch to B: lower case
      {{104, 65, 98, 73, 66, 0}, "a\tb"},                // SHIFT reads one symbol in code set A
      {{103, 33, 98, 65, 65, 0}, "Aa\x01"},              // SHIFT from A reads one symbol in B
      {{104, 33, 102, 97, 96, 34, 0}, "AB"},             // function codes add nothing
      {{104, 33, 100, 34, 0}, "A\xC3\x82"},              // FNC4 (100 in B): "B" + 128, Latin-1 as UTF-8
      {{103, 101, 33, 101, 64, 0}, "\xC3\x81\xC2\x80"},  // FNC4 is 101 in A, controls too
      {{104, 100, 100, 83, 83, 65, 100, 100, 65, 0},
       "\xC3\xB3\xC3\xB3\xC3\xA1"
       "a"},  // latch, unlatch
      {{104, 100, 100, 83, 100, 65, 83, 0},
       "\xC3\xB3"
       "a\xC3\xB3"},                               // one FNC4 while latched: plain
      {{105, 12, 100, 100, 83, 0}, "12\xC3\xB3"},  // C: 100 switches to B, where it is FNC4
      {{105, 102, 12, 103, 0}, "12"},              // C: 102 and above ignored
      {{104, 0}, std::nullopt},                    // fewer than 3
      {{33, 34, 35, 0}, std::nullopt},             // no start symbol
  };
  for (const auto& c : cases) EXPECT_EQ(decodeText(c.syms), c.text) << ::testing::PrintToString(c.syms);
  EXPECT_EQ(symbolsToText(std::vector<int>{104}), "");
  EXPECT_EQ(symbolsToText(std::vector<int>{}), std::nullopt);
}

TEST(Code128Symbols, Fnc4TextIsTheLibrarys) {
  // "óóóó1234óóabózz": latched, unlatched for the digits, latched again with single FNC4s inside
  // (which leave "a" and "b" plain). The barcode library reads the same symbol to the same text.
  std::vector<int> syms = {104, 100, 100, 83, 83,  83, 83,  100, 100, 17,  18,  19, 20,
                           100, 100, 83,  83, 100, 65, 100, 66,  83,  100, 100, 90, 90};
  const std::string want =
      "\xC3\xB3\xC3\xB3\xC3\xB3\xC3\xB3"
      "1234\xC3\xB3\xC3\xB3"
      "ab\xC3\xB3zz";
  EXPECT_EQ(symbolsToText(syms), want);
  syms.push_back(code128CheckSymbol(syms));
  EXPECT_EQ(decodeText(syms), want);
  const std::vector<int> runs = runs128(syms);
  const std::vector<double> widths(runs.begin(), runs.end());
  EXPECT_EQ(qp_testing::symbols::LibraryRead(qp_testing::symbols::Draw(widths, {.module = 3, .quiet = 40}), "Code128"),
            want);
}

TEST(Code128Symbols, Printable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ABCD", true},   {" ~~ ", true},     {"ABC", false},         {"", false},
      {"AB\tC", false}, {"ABC\x7f", false}, {"ABC\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace sablekit::pipeline
