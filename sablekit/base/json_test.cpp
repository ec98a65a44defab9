#include "sablekit/base/json.h"

#include <gtest/gtest.h>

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
  } rejects[] = {{""}, {"{"}, {"{} {}"}, {"[1,]"}, {"nul"}};
  for (auto& c : rejects) EXPECT_FALSE(ParseJson(c.text)) << c.text;
}

}  // namespace
}  // namespace sablekit::base
