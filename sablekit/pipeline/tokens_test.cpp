#include "sablekit/pipeline/tokens.h"

#include <gtest/gtest.h>

namespace sablekit::pipeline {
namespace {

TEST(Tokenize, Table) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Invoice No. 12345 dated 01.02.2024 for ACME Corp. \xE2\x80\x94 Total: $1,234.56",
       "invoice no. 12345 dated 01.02.2024 acme corp. total: 1,234.56"},
      {"The quick brown fox | jumps [over] the lazy dog? The end", "quick brown fox jumps lazy dog"},
      {"alpha\tbeta", "alphabeta"},
      {"abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy"},
      {"Word word WORD invoice", "word invoice"},
      {"", ""},
      {"the and of with", ""},
      {"M\xC3\xBCller GmbH", "mller gmbh"},
      {"  line1\nline2\r\n  ", "line1 line2"},  // a carriage return is no separator; cleaning drops it
      {"a-..-b", "a--b"},
      {"...x... ab!", ".x."},
      {"(c) [tm] ,,,", "(c)"},
      {"e-mail:info@example.com", "e-mail:infoexample.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(c.text), c.want) << c.text;
}

TEST(CleanToken, DropsAndKeeps) {
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"No.", "no."},          {"$1,234.56", "1,234.56"}, {"ab", ""},       {"a!b", ""},
      {"Because", ""},         {"high", ""},              {"Mr.", "mr."},   {"x--yz", "xyz"},
      {"-.-", "-.-"},          {"C:\\Temp", "c:\\temp"},  {"..,,--", ""},   {"(A1)", "(a1)"},
      {std::string(25, 'k'), std::string(25, 'k')},      {std::string(26, 'k'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanToken(c.word), c.want) << c.word;
}

TEST(Tokenize, Separators) {
  for (char c : std::string(" ?\n|[]")) EXPECT_TRUE(isWordSeparator(c)) << int(c);
  for (char c : std::string("\t\r,.;:!-_")) EXPECT_FALSE(isWordSeparator(c)) << int(c);
}

}  // namespace
}  // namespace sablekit::pipeline
