/*
 * Checks ParseID over numbers, strings and other JSON kinds, the decoding of every key, the
 * attempt-limit default, and texts that must give no folders at all.
 */
#include "src/watch/config.h"

#include <gtest/gtest.h>

namespace quillpost::watch {
namespace {

using sablekit::base::Json;

// Each json text is parsed as one value first, so R"("5")" is the string 5 and "5" is the number.
TEST(WatchConfig, IDsFromNumbersAndText) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"("5")", 5},
      {"5", 5},
      {R"("")", 0},
      {"null", 0},
      {R"(" 7 ")", 7},
      {R"("\"9\"")", 9},
      {R"("-3")", -3},
      {R"("+4")", 4},
      {"5.5", 0},
      {R"("5.5")", 0},
      {R"("abc")", 0},
      {"true", 0},
      {R"("12x")", 0},
      {R"("99999999999999999999")", 0},
      {R"("+-1")", 0},
      {"[1]", 0},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseID(Json::parse(c.json)), c.want) << c.json;
}

// The second folder has only an empty path. The parser still keeps it, with every other field at
// its default.
TEST(WatchConfig, DecodesEveryKey) {
  auto configs = ParseConfigs(R"({"WatchConfigs": [{
      "path": "/in", "filter": "\\.pdf$", "setStore": "3", "setForm": 4, "errorFolder": "77",
      "syncDir": true, "openOnSync": true, "deleteOnSync": true, "appendSameFile": true,
      "extractPdfText": true, "decodeBarcode": true, "decodeBarcodes": true, "createShortcut": true,
      "maxAttempts": "5", "alertMaxAttempts": true}, {"path": ""}]})");
  ASSERT_EQ(configs.size(), 2u);
  const auto& c = configs[0];
  EXPECT_EQ(c.Path, "/in");
  EXPECT_EQ(c.Filter, "\\.pdf$");
  EXPECT_EQ(c.SetStore, 3);
  EXPECT_EQ(c.SetForm, 4);
  EXPECT_EQ(c.ErrorFolder, 77);
  EXPECT_TRUE(c.SyncDir && c.OpenOnSync && c.DeleteOnSync && c.AppendSameFile && c.ExtractPdfText && c.DecodeBarcode &&
              c.DecodeBarcodes && c.CreateShortcut && c.AlertMaxAttempts);
  EXPECT_EQ(c.AttemptLimit(), 5);
  EXPECT_EQ(configs[1].AttemptLimit(), kDefaultMaxAttempts);
}

// "" and null become 0 through ParseID, and 0 or a negative count then falls back to
// kDefaultMaxAttempts, which is 20.
TEST(WatchConfig, AttemptLimitDefaults) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{R"("5")", 5}, {"5", 5}, {R"("")", 20}, {"null", 20}, {"0", 20}, {"-2", 20}};
  for (const auto& c : cases) {
    auto configs = ParseConfigs(std::string(R"({"WatchConfigs":[{"path":"/a","maxAttempts":)") + c.value + "}]}");
    ASSERT_EQ(configs.size(), 1u) << c.value;
    EXPECT_EQ(configs[0].AttemptLimit(), c.want) << c.value;
  }
}

// Covers undecodable text, a top level that is not an object, a non-array or missing WatchConfigs,
// a wrongly typed path, and a non-object folder. One invalid folder also drops the valid one
// beside it.
TEST(WatchConfig, BadTextGivesNoFolders) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"WatchConfigs": []})",
      R"({"WatchConfigs": {"path": "/a"}})",
      R"({"Other": [{"path": "/a"}]})",
      R"({"WatchConfigs": [{"path": "/a"}, {"path": "/b", "deleteOnSync": "yes"}]})",
      R"({"WatchConfigs": [{"path": 5}]})",
      R"({"WatchConfigs": ["/a"]})",
  };
  for (const char* text : cases) EXPECT_TRUE(ParseConfigs(text).empty()) << text;
}

}  // namespace
}  // namespace quillpost::watch
