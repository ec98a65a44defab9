#include "sablekit/pipeline/barcode/code39/code39_extended.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sablekit::pipeline {
namespace {

TEST(Code39Extended, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"+H+E+L+L+O", "hello"},
      {"AB-12", std::nullopt},  // no shift character: nothing to map
      {"A%X", std::nullopt},    // %X is not a full ASCII pair
      {"A+", "A+"},             // a shift at the end stays
      {"$A$Z", "\x01\x1a"},
      {"/A/O/Z", "!/:"},
      {"/P", std::nullopt},
      {"%A%E%F%J%K%O%P%T", "\x1b\x1f;?[_{\x7f"},
      {std::string("%U%V%W"), std::string("\0@`", 3)},
      {"+1", std::nullopt},    // only letters follow a shift
      {"X//A", std::nullopt},  // "//" is a pair, and not a defined one
  };
  for (const auto& c : cases) EXPECT_EQ(code39Extended(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sablekit::pipeline
