#include "sablekit/pipeline/barcode/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;
using Symbols = std::vector<int>;
namespace sym = qp_testing::symbols;

TEST(Prefixes, Table) {
  struct Case {
    std::string expr;
    Strings storeCodes;
    Strings heads;
  };
  const Strings codes = {"123", "45", "678"};
  const Case cases[] = {
      // anchors and literal runs
      {R"(^INV\d+$)", {}, {"INV"}},
      {"INV", {}, {"INV"}},
      {R"(\AINV)", {}, {"INV"}},
      {R"(^AB.C)", {}, {"AB"}},
      {R"(^\QA.B\E\d)", {}, {"A.B"}},
      {R"(^\x41\x{42}C\.)", {}, {"ABC."}},
      {R"(^\d{3}INV)", {}, {}},
      {R"(^12\d+)", {}, {}},  // all digits
      {R"(^12-\d+)", {}, {"12-"}},
      {"^É\\d", {}, {"É"}},
      // case folding
      {R"(^[Aa]BC)", {}, {}},
      {R"(^(?i)inv\d+)", {}, {}},
      {R"(^(?i)12AB)", {}, {}},  // "12" then a case-insensitive letter
      {R"(^(?i:a)BC)", {}, {}},
      {R"(^X(?i:a)BC)", {}, {"X"}},
      {R"(^(?i:a)|^BC)", {}, {}},
      // small classes
      {R"(^[ABC]\d+)", {}, {"A", "B", "C"}},
      {R"(^[CBA]\d+)", {}, {"A", "B", "C"}},
      {R"(^[A-E]\d+)", {}, {}},
      {R"(^[0-3]X)", {}, {"0X", "1X", "2X", "3X"}},
      {R"(^[A]B)", {}, {"AB"}},
      {R"(^[^A]B)", {}, {}},
      {R"(^[\d]X)", {}, {}},
      {R"(^X[\-.]Y)", {}, {"X-Y", "X.Y"}},
      {R"(^(?i)X[ab])", {}, {}},  // fold literal X first
      {R"(^Q(?i:[ab]))", {}, {"QA", "QB", "Qa", "Qb"}},
      // groups
      {R"(^(?:INV|INX)\d+)", {}, {"INV", "INX"}},
      {R"(^IN(?:V|X)-)", {}, {"INV-", "INX-"}},
      {R"(^(?:AB)C)", {}, {"ABC"}},
      {R"(^(?:AB)+C)", {}, {}},
      {R"(^X(?:INV|INX)?C)", {}, {"X"}},
      {R"(^(INV)\d+)", {}, {}},  // an unnamed capture gives nothing
      {R"(^(?P<kind>INV)\d+)", {}, {}},
      // store-code groups
      {R"(^AB(?P<storeCode>\d{3})-\d+$)", codes, {"AB123-", "AB678-"}},
      {R"(^AB(?P<storeCode2>\d+)-)", codes, {"AB123-", "AB45-", "AB678-"}},
      {R"(^(?P<storeCode>\d{3})\d+)", codes, {}},  // heads of digits only
      {R"(^AB(?P<storeCode>\d{3})?-)", codes, {"AB"}},
      {R"(^12-(?i:(?P<storeCode>ab)))", {"AB", "ab", "CD"}, {"12-AB", "12-ab"}},  // the group keeps its case folding
      {R"(^12-(?P<storeCode>ab))", {"AB", "ab", "CD"}, {"12-ab"}},
      // alternations
      {R"(^INV|^INX)", {}, {"INV", "INX"}},
      {R"(INV\d+|INX\d+)", {}, {"IN"}},
      {R"(IN|INV)", {}, {"IN"}},
      {R"(^ABC|^XYZ)", {}, {}},
      {R"(A|B|C)", {}, {"A", "B", "C"}},
      // quantifiers bind to the last character only
      {R"(^INV-?\d+)", {}, {"INV"}},
      {R"(^AB*C)", {}, {"A"}},
      {R"(^AB{2}C)", {}, {"A"}},
      {R"(^AB{2,}?C)", {}, {"A"}},
      {R"(^A{x})", {}, {"A{x}"}},
      // not an expression
      {"(", {}, {}},
      {"^AB)", {}, {}},
      {"^[AB", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixes(c.expr, c.storeCodes), c.heads) << c.expr;
}

TEST(Prefixes, StopsBeforeMoreThan24Heads) {
  const Strings codes = {"S1", "S2", "S3", "S4", "S5"};
  auto heads = prefixes(R"(^(?P<storeCode>S\d)[ABCD][XY]\d+)", codes);
  ASSERT_EQ(heads.size(), 20u);  // 5 × 4; a further × 2 would make 40
  EXPECT_EQ(heads.front(), "S1A");
  EXPECT_EQ(heads[1], "S1B");
  EXPECT_EQ(heads.back(), "S5D");
}

TEST(NewRules, DropsWhatDoesNotCompile) {
  EXPECT_EQ(NewRules(Strings{}, Strings{}), nullptr);
  EXPECT_EQ(NewRules(Strings{"", "  ", "("}, Strings{}), nullptr);

  auto rules = NewRules(Strings{"(", R"(  ^INV\d+$ )"}, Strings{});
  ASSERT_NE(rules, nullptr);
  EXPECT_THAT(rules->heads(), ElementsAre("INV"));
  EXPECT_TRUE(rules->Match("INV1"));
  EXPECT_FALSE(rules->Match("INV"));
}

TEST(NewRules, HeadsAreDistinctInFirstSeenOrder) {
  auto rules = NewRules(Strings{R"(^INV\d+)", R"(^[XA]\d)", R"(^INV-)", R"(^A\d{3})"}, Strings{});
  ASSERT_NE(rules, nullptr);
  EXPECT_THAT(rules->heads(), ElementsAre("INV", "A", "X", "INV-"));
}

TEST(RulesMatch, Table) {
  struct Case {
    Strings exprs;
    Strings storeCodes;
    std::string text;
    bool match;
  };
  const std::string storeExpr = R"(^AB(?P<storeCode>\d{3})-\d+$)";
  const Case cases[] = {
      {{"INV"}, {}, "XINVX", true},  // unanchored
      {{"^INV$"}, {}, "XINVX", false},
      {{storeExpr}, {}, "AB999-1", true},  // no store codes known: any text
      {{storeExpr}, {"123"}, "AB999-1", false},
      {{storeExpr}, {"123"}, "AB123-1", true},
      {{storeExpr}, {" 123 ", ""}, "AB123-1", true},         // trimmed, empty left out
      {{storeExpr}, {"", " "}, "AB999-1", true},             // nothing left: no store codes
      {{R"(^(?<storeCode>\d{3})$)"}, {"123"}, "123", true},  // the (?<name>…) spelling
      {{R"(^(?<storeCode>\d{3})$)"}, {"123"}, "124", false},
      // a store-code group outside the match captured nothing
      {{R"(^(?:X|(?P<storeCode>\d+))$)"}, {"1"}, "X", false},
      {{R"(^(?:X|(?P<storeCode>\d+))$)"}, {}, "X", true},
      // every storeCode group must pass
      {{R"(^(?P<storeCode>\d)-(?P<storeCode2>\d)$)"}, {"1", "2"}, "1-2", true},
      {{R"(^(?P<storeCode>\d)-(?P<storeCode2>\d)$)"}, {"1", "2"}, "1-3", false},
      {{R"(^(?P<other>\d)$)"}, {"1"}, "5", true},
      // a later expression can pass when an earlier fails its store code
      {{R"(^(?P<storeCode>\d+)$)", R"(^\d{3}$)"}, {"1"}, "999", true},
  };
  for (const auto& c : cases) {
    auto rules = NewRules(c.exprs, c.storeCodes);
    ASSERT_NE(rules, nullptr) << c.exprs[0];
    EXPECT_EQ(rules->Match(c.text), c.match) << c.exprs[0] << " on " << c.text;
  }
  EXPECT_FALSE(matchesRules(nullptr, "anything"));
}

TEST(RewriteNamedGroups, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"(?<name>x)", "(?P<name>x)"}, {"(?P<name>x)", "(?P<name>x)"},
      {R"(\(?<x)", R"(\(?<x)"},      {"[(?<]", "[(?<]"},
      {"[](?<]x", "[](?<]x"},        {"[^](?<](?<n>a)", "[^](?<](?P<n>a)"},
      {"(?<=a)", "(?<=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteNamedGroups(c.in), c.out) << c.in;
}

TEST(EncodeHeads, Table) {
  struct Case {
    std::string head;
    std::vector<Symbols> seqs;
  };
  const Case cases[] = {
      {"AB12", {{103, 33, 34, 17, 18}, {104, 33, 34, 17, 18}}},
      {"12AB", {{103, 17, 18, 33, 34}, {104, 17, 18, 33, 34}, {105, 12, 101, 33, 34}, {105, 12, 100, 33, 34}}},
      {"1234", {{103, 17, 18, 19, 20}, {104, 17, 18, 19, 20}, {105, 12, 34}}},
      {"123", {{103, 17, 18, 19}, {104, 17, 18, 19}, {105, 12, 101, 19}, {105, 12, 100, 19}}},
      {"1A", {{103, 17, 33}, {104, 17, 33}}},
      {"ab", {}},
      {"A\x7f", {}},
      {"A\x1f", {}},
      {"É", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHeads(c.head), c.seqs) << c.head;
}

TEST(StartRepair, RepairsTowardTheOneMatchingHead) {
  auto rules = NewRules(Strings{R"(^INV\d{6}$)"}, Strings{});
  ASSERT_NE(rules, nullptr);
  Symbols read = sym::Code128ValuesB("INV123456");
  read[1] = 42;  // "J"
  read[2] = 45;  // "M"

  auto repaired = rules->startRepair(read);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->text, "INV123456");
  EXPECT_EQ(repaired->syms, sym::Code128ValuesB("INV123456"));
  EXPECT_THAT(repaired->fixed, ElementsAre(1, 2));
}

TEST(StartRepair, RepairsAStartSymbol) {
  auto rules = NewRules(Strings{R"(^A\d{5}$)"}, Strings{});
  ASSERT_NE(rules, nullptr);
  Symbols read = sym::Code128ValuesB("A12345");
  read[0] = 105;  // start C, and the first data symbol shifted so that the check still holds
  read[1] = 32;   // 105 + 32 = 104 + 33

  auto repaired = rules->startRepair(read);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->text, "A12345");
  EXPECT_THAT(repaired->fixed, ElementsAre(0, 1));
}

TEST(StartRepair, LeavesAloneWhatItCannotDecide) {
  Symbols swapped = sym::Code128ValuesB("A12345");
  swapped[0] = 105;
  swapped[1] = 32;  // both "A…" in code set B (104, 33) and "B…" in code set A (103, 34) fit the check

  Symbols damaged = sym::Code128ValuesB("INV123");
  damaged[1] = 42;

  struct Case {
    const char* name;
    Strings exprs;
    Symbols read;
  };
  const Case cases[] = {
      {"two texts tie", {R"(^[AB]\d{5}$)"}, swapped},
      {"already starts with a head", {R"(^INV\d{6}$)"}, sym::Code128ValuesB("INV123456")},
      {"8 symbols cannot take a 4-symbol head", {R"(^INV\d+$)"}, damaged},
      {"repaired text does not match",
       {R"(^INV\d{7}$)"},
       [] {
         Symbols s = sym::Code128ValuesB("INV123456");
         s[1] = 42;
         return s;
       }()},
      {"fewer than 4 symbols", {R"(^A)"}, {104, 33, 33}},
      {"text too short after the head",
       {R"(^INV)"},
       [] {
         Symbols s{104, 41, 46, 54, 102, 102, 17, 18};  // "INV", two function codes, "12"
         s.push_back(code128CheckSymbol(s));
         s[1] = 42;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto rules = NewRules(c.exprs, Strings{});
    ASSERT_NE(rules, nullptr) << c.name;
    EXPECT_FALSE(rules->startRepair(c.read).has_value()) << c.name;
  }
}

TEST(RepairStart, RepairsACode128ReadAndNotesIt) {
  auto rules = NewRules(Strings{R"(^INV\d{6}$)"}, Strings{});
  ASSERT_NE(rules, nullptr);
  parse read = emptyParse(0);
  read.syms = sym::Code128ValuesB("INV123456");
  read.syms[1] = 42;
  read.text = "JNV123456";
  read.info = "TOP(rejected) N=11";
  read.score = 0.25;

  auto [repaired, done] = rules->repairStart(read);
  ASSERT_TRUE(done);
  EXPECT_EQ(repaired.text, "INV123456");
  EXPECT_EQ(repaired.syms, sym::Code128ValuesB("INV123456"));
  EXPECT_TRUE(repaired.ok);
  EXPECT_THAT(repaired.fixed, ElementsAre(1));
  EXPECT_EQ(repaired.info, "START JNV123456 -> INV123456 | TOP(rejected) N=11");
  EXPECT_EQ(repaired.score, 0.25);  // the rest of the read is kept

  read.kind = 1;  // a Code 39 read is never touched
  auto [same, changed] = rules->repairStart(read);
  EXPECT_FALSE(changed);
  EXPECT_EQ(same.text, "JNV123456");
  EXPECT_EQ(same.syms, read.syms);
  EXPECT_FALSE(same.ok);

  read.kind = 0;
  read.syms = sym::Code128ValuesB("INV123456");  // already starts with a head
  EXPECT_FALSE(rules->repairStart(read).second);
}

}  // namespace
}  // namespace sablekit::pipeline
