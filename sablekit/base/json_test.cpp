#include "sablekit/base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sablekit::base {
namespace {

TEST(Json, MarshalEscapesHtmlAndKeepsUtf8) {
  Json v = {{"b", "<a href=\"x\">&</a>"}, {"a", "Grüße\u2028"}};
  EXPECT_EQ(Marshal(v), R"({"a":"Grüße\u2028","b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
  EXPECT_EQ(Marshal(Json::object(), 2), "{}");
  EXPECT_EQ(Marshal(Json{{"k", "v"}}, 2), "{\n  \"k\": \"v\"\n}");
}

TEST(Json, ParseOneValueOnly) {
  EXPECT_EQ(ParseJson(" {\"a\": 1} \n").value()["a"], 1);
  struct Case {
    const char* text;
  } rejects[] = {{""}, {"{"}, {"{} {}"}, {"[1,]"}, {"nul"}, {"]"}, {"\"\xC3\""}};
  for (auto& c : rejects) EXPECT_FALSE(ParseJson(c.text)) << c.text;
}

// The pieces joined by appending (chained + on temporaries trips GCC 12's -Wrestrict at -O3).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

// n arrays inside each other: [[[…]]].
std::string nestedArrays(std::size_t n) { return cat({std::string(n, '['), std::string(n, ']')}); }

// n objects inside each other: {"a":{"a":…{}}}.
std::string nestedObjects(std::size_t n) {
  std::string text;
  for (std::size_t i = 1; i < n; ++i) text.append("{\"a\":");
  text.append("{}");
  text.append(n - 1, '}');
  return text;
}

TEST(Json, NestingLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nestedArrays(kMaxJsonDepth), true},
      {"objects at the limit", nestedObjects(kMaxJsonDepth), true},
      {"arrays one deeper", nestedArrays(kMaxJsonDepth + 1), false},
      {"objects one deeper", nestedObjects(kMaxJsonDepth + 1), false},
      // Both of these overflowed the stack before the limit existed.
      {"20 KB of arrays", nestedArrays(10 * 1024), false},
      {"200 KB of arrays", nestedArrays(100 * 1024), false},
      {"200 KB of unclosed arrays", std::string(200 * 1024, '['), false},
      {"siblings do not add up", cat({"[", std::string(100, ' '), "[[]],[[]],[[[]]],{\"a\":[{}]}]"}), true},
      {"brackets inside strings do not count", cat({"[\"", std::string(1000, '['), "\"]"}), true},
      {"escaped quote keeps the string open", cat({"[\"\\\"", std::string(1000, '{'), "\"]"}), true},
      {"escaped backslash closes the string", cat({"[\"\\\\\",", nestedArrays(kMaxJsonDepth), "]"}), false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name << ": " << (parsed ? "parsed" : parsed.error().Message());
    auto prefix = ParseJsonPrefix(c.text);
    EXPECT_EQ(prefix.has_value(), c.ok) << c.name << " (prefix)";
    if (!c.ok && c.text.size() > 1000) {
      EXPECT_NE(parsed.error().Message().find("deeper than 64"), std::string::npos) << parsed.error().Message();
    }
  }
}

TEST(Json, ParsePrefixIgnoresWhatFollows) {
  struct Case {
    std::string text;
    Json want;
  } accepts[] = {
      {"{\"a\":1} trailing garbage", Json{{"a", 1}}},
      {"  [1,[2]]{\"b\":", Json{1, Json{2}}},
      {cat({"\"x\" ", nestedArrays(1000)}), "x"},
      {cat({"12 ", std::string(1000, '[')}), 12},
      {"true]]]]", true},
      {cat({"{\"a\":\"]\"}", std::string(1000, '{')}), Json{{"a", "]"}}},
      {cat({nestedArrays(kMaxJsonDepth), nestedArrays(kMaxJsonDepth + 1)}), Json::parse(nestedArrays(kMaxJsonDepth))},
  };
  for (const auto& c : accepts) {
    auto got = ParseJsonPrefix(c.text);
    ASSERT_TRUE(got) << c.text.substr(0, 40) << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text.substr(0, 40);
  }
  for (const char* text : {"", "  ", "{", "[1,", "nul", "]", "{\"a\" 1}"}) {
    EXPECT_FALSE(ParseJsonPrefix(text)) << text;
  }
}

// A number read into an integer member must fit it: a value out of the member's range (a float far
// beyond it, an unsigned one past a signed member's end, a negative one for an unsigned member) is
// the decoder's error, never a wrapped or undefined value.
TEST(Json, ReadMemberRefusesNumbersThatDoNotFit) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> int64;    // none: refused
    std::optional<std::uint32_t> uint32;  // none: refused
  };
  const Case cases[] = {
      {R"({"n":7})", 7, 7u},
      {R"({"n":2.5})", 2, 2u},
      {R"({"n":-9223372036854775808})", INT64_MIN, std::nullopt},
      {R"({"n":9223372036854775807})", INT64_MAX, std::nullopt},
      {R"({"n":4294967295})", 4294967295, 4294967295u},
      {R"({"n":4294967296})", 4294967296, std::nullopt},
      {R"({"n":-1})", -1, std::nullopt},
      {R"({"n":18446744073709551615})", std::nullopt, std::nullopt},
      {R"({"n":9.3e18})", std::nullopt, std::nullopt},
      {R"({"n":-9.3e18})", std::nullopt, std::nullopt},
      {R"({"n":1e300})", std::nullopt, std::nullopt},
      {R"({"n":-1e300})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json j = Json::parse(c.json);
    std::int64_t i = 0;
    if (c.int64) {
      EXPECT_NO_THROW(ReadMember(j, "n", i)) << c.json;
      EXPECT_EQ(i, *c.int64) << c.json;
    } else {
      EXPECT_THROW(ReadMember(j, "n", i), Json::exception) << c.json << " read as " << i;
    }
    std::uint32_t u = 0;
    if (c.uint32) {
      EXPECT_NO_THROW(ReadMember(j, "n", u)) << c.json;
      EXPECT_EQ(u, *c.uint32) << c.json;
    } else {
      EXPECT_THROW(ReadMember(j, "n", u), Json::exception) << c.json << " read as " << u;
    }
  }
}

}  // namespace
}  // namespace sablekit::base
