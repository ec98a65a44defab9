#include "sablekit/protocol/protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace sablekit::protocol {
namespace {

using base::Json;
using base::OrderedJson;

TEST(ProtocolID, IsThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = ID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// What peers and the event service receive: keys in the records' own order, not sorted.
TEST(ProtocolJson, WireBytes) {
  struct Case {
    const char* name;
    OrderedJson record;
    const char* want;
  } cases[] = {
      {"bare request", Request{.ID = "r1", .Method = "Hello"}, R"({"id":"r1","method":"Hello"})"},
      {"full request",
       Request{
           .ID = "r2", .Method = "Scan", .Args = {R"({"b":1,"a":[2]})", "\"x\""}, .Pub = PublishInfo{}, .Resume = 0},
       R"({"id":"r2","method":"Scan","args":[{"b":1,"a":[2]},"x"],"pub":{"url":"","jwt":"","topic":"","v":0},"resume":0})"},
      {"request with an argument that is not JSON", Request{.ID = "r3", .Method = "M", .Args = {"{", "1"}},
       R"({"id":"r3","method":"M","args":[null,1]})"},
      {"empty event", Event{}, R"({"id":"","seq":0,"kind":"","file":"","data":"","stub":false})"},
      {"event", Event{.ID = "r1", .Seq = 3, .Kind = "page", .File = "p.json", .Data = R"({"n":1})", .Stub = true},
       R"({"id":"r1","seq":3,"kind":"page","file":"p.json","data":"{\"n\":1}","stub":true})"},
      {"publish info", PublishInfo{.URL = "https://ev.example/pub", .JWT = "j", .Topic = "t", .Version = 2},
       R"({"url":"https://ev.example/pub","jwt":"j","topic":"t","v":2})"},
      {"error reply", ErrorReply{"a <b> & c"}, R"({"Msg":"a \u003cb\u003e \u0026 c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(c.record), c.want) << c.name;
}

TEST(ProtocolJson, ReadsRecordsInAnyKeyOrder) {
  Event e{.ID = "r1", .Seq = 3, .Kind = "page", .File = "p.json", .Data = "{}", .Stub = true};
  EXPECT_EQ(Json::parse(R"({"stub":true,"data":"{}","file":"p.json","kind":"page","seq":3,"id":"r1"})").get<Event>(),
            e);
  EXPECT_EQ(Json::parse(base::Marshal(OrderedJson(e))).get<Event>(), e);
  PublishInfo p{.URL = "u", .JWT = "j", .Topic = "t", .Version = 2};
  EXPECT_EQ(Json::parse(R"({"v":2,"topic":"t","jwt":"j","url":"u"})").get<PublishInfo>(), p);
  EXPECT_NE(p, (PublishInfo{.URL = "u", .JWT = "j", .Topic = "t", .Version = 3}));
  EXPECT_EQ(Json::parse(R"({"Msg":"boom"})").get<ErrorReply>().Msg, "boom");

  const char* rejects[] = {
      R"({"seq":1.5})", R"({"seq":"3"})", R"({"stub":"yes"})", R"({"data":{}})", R"({"seq":9223372036854775808})", "[]",
  };
  for (const char* text : rejects) EXPECT_THROW(Json::parse(text).get<Event>(), Json::type_error) << text;
  for (const char* text : {R"({"v":1.9})", R"({"url":5})", R"("pub")"}) {
    EXPECT_THROW(Json::parse(text).get<PublishInfo>(), Json::type_error) << text;
  }
}

TEST(ProtocolParse, KeepsArgumentsAsReceived) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"kinds",
       R"({"id":"a","method":"M","args":["s",true,null,{"k":[1]}]})",
       {"\"s\"", "true", "null", R"({"k":[1]})"}},
      {"white space inside kept, around dropped",
       "{\"args\":[ {\"b\" : 1,\n \"a\" : [ 2 ]} ,\t\"x\" ]}",
       {"{\"b\" : 1,\n \"a\" : [ 2 ]}", "\"x\""}},
      {"numbers as written",
       R"({"args":[1.50,-0,1E2,10000000000000000000000]})",
       {"1.50", "-0", "1E2", "10000000000000000000000"}},
      {"escapes as written", R"({"args":["\u00e9\"]}",  "\\"]})", {R"("\u00e9\"]}")", R"("\\")"}},
      {"brackets inside strings", R"({"args":[["]",{"}":"["}],"{"]})", {R"(["]",{"}":"["}])", R"("{")"}},
      {"key written with an escape", R"({"\u0061rgs":[7]})", {"7"}},
      {"repeated key: the last counts", R"({"args":[1],"id":"x","args":[2,3]})", {"2", "3"}},
      {"nested args key is not the arguments", R"({"x":{"args":[1]},"y":["args",[2]],"args":[3]})", {"3"}},
      {"args after other members", R"({"pub":{"url":"u","v":1},"resume":7,"args":[{}]})", {"{}"}},
      {"byte-order mark", "\xEF\xBB\xBF{\"args\":[1]}", {"1"}},
      {"null args", R"({"args":null})", {}},
      {"empty args", R"({"args":[ ]})", {}},
      {"no args", R"({"id":"a"})", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Args, c.want) << c.name;
  }

  auto full = ParseRequest(R"({"id":"a","method":"M","pub":{"url":"u","jwt":"j","topic":"t","v":1},"resume":7})");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->ID, "a");
  EXPECT_EQ(full->Method, "M");
  EXPECT_EQ(full->Pub, (PublishInfo{.URL = "u", .JWT = "j", .Topic = "t", .Version = 1}));
  EXPECT_EQ(full->Resume, 7);

  auto bare = ParseRequest(R"({"id":"a","method":"M","pub":null,"resume":null,"other":{"x":1}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Pub);
  EXPECT_FALSE(bare->Resume);
  EXPECT_EQ(ParseRequest(R"({"resume":9223372036854775807})").value().Resume, INT64_MAX);
  EXPECT_EQ(ParseRequest(R"({"resume":-1})").value().Resume, -1);
}

TEST(ProtocolParse, Rejects) {
  struct Case {
    const char* text;
    const char* want;  // the whole message when set
  } cases[] = {
      {"", nullptr},
      {"{} x", nullptr},
      {"[]", "request: want a JSON object, got an array"},
      {R"({"id":5})", R"(request: "id": want a string, got 5)"},
      {R"({"method":["M"]})", R"(request: "method": want a string, got an array)"},
      {R"({"args":"x"})", R"(request: "args": want an array, got a string)"},
      {R"({"args":{}})", nullptr},
      {R"({"pub":5})", R"(request: "pub": want an object, got 5)"},
      {R"({"pub":"u"})", nullptr},
      {R"({"pub":[]})", nullptr},
      {R"({"pub":true})", nullptr},
      {R"({"pub":{"v":1.9}})", R"(request: "pub": "v": want a whole number, got 1.9)"},
      {R"({"pub":{"url":1}})", nullptr},
      {R"({"resume":"7"})", R"(request: "resume": want a whole number, got a string)"},
      {R"({"resume":1.9})", R"(request: "resume": want a whole number, got 1.9)"},
      {R"({"resume":7.0})", nullptr},
      {R"({"resume":1e30})", nullptr},
      {R"({"resume":true})", nullptr},
      {R"({"resume":9223372036854775808})", nullptr},
      {R"({"resume":-9223372036854775809})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Is(Malformed())) << c.text << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("request: ")) << r.error().Message();
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// 200 KB of arrays inside each other in one argument.
TEST(ProtocolParse, DeepArgumentDoesNotCrash) {
  const std::string deep = std::string(100 * 1024, '[') + std::string(100 * 1024, ']');
  const std::string text = R"({"id":"a","method":"M","args":["x",)" + deep + "]}";
  auto r = ParseRequest(text);
  if (!r) {
    EXPECT_TRUE(r.error().Is(Malformed())) << r.error().Message();
    return;
  }
  ASSERT_EQ(r->Args.size(), 2u);
  EXPECT_EQ(r->Args[1], deep);
  auto arg = Arg<std::string>(*r, 1);
  ASSERT_FALSE(arg);
  EXPECT_TRUE(arg.error().Is(Malformed()));
}

TEST(ProtocolArg, ReadsPositionalArguments) {
  Request r{.ID = "1", .Method = "UploadDocument", .Args = {"\"doc\"", "true", "null", "42"}};
  EXPECT_EQ(Arg<std::string>(r, 0).value(), "doc");
  EXPECT_EQ(Arg<bool>(r, 1).value(), true);
  EXPECT_EQ(Arg<std::string>(r, 2).value(), "");
  EXPECT_EQ(Arg<bool>(r, 2).value(), false);
  EXPECT_EQ(Arg<int>(r, 3).value(), 42);

  auto missing = Arg<std::string>(r, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "UploadDocument: missing argument 4");
  EXPECT_TRUE(missing.error().Is(Malformed()));
  Request none{.ID = "2", .Method = "Hello"};
  EXPECT_EQ(Arg<std::string>(none, 0).error().Message(), "Hello: missing argument 0");

  // A number where text is wanted: the decoder's error, wrapped under the position.
  auto wrong = Arg<std::string>(r, 3);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(Malformed())) << wrong.error().Message();
  ASSERT_TRUE(wrong.error().Cause());
  EXPECT_TRUE(wrong.error().Cause()->Is(Malformed()));
  EXPECT_EQ(wrong.error().Message(), "UploadDocument argument 3: " + wrong.error().Cause()->Message());
  EXPECT_NE(wrong.error().Cause()->Message().find("string"), std::string::npos) << wrong.error().Message();
}

TEST(ProtocolArg, WholeNumbersOnly) {
  struct Case {
    std::string arg;
    std::optional<int> want;  // none: refused
  } cases[] = {
      {"7", 7},     {"-7", -7},  {"null", 0},        {"2147483647", 2147483647}, {"1.9", {}},
      {"7.0", {}},  {"1e2", {}}, {"2147483648", {}}, {"-2147483649", {}},        {"\"7\"", {}},
      {"true", {}}, {"[7]", {}},
  };
  for (const auto& c : cases) {
    Request r{.Method = "M", .Args = {c.arg}};
    auto got = Arg<int>(r, 0);
    if (c.want) {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg << " gave " << *got;
      EXPECT_TRUE(got.error().Is(Malformed())) << c.arg;
      EXPECT_TRUE(got.error().Message().starts_with("M argument 0: ")) << got.error().Message();
    }
  }
  Request r{.Method = "M", .Args = {"1.9", "-1", "18446744073709551615"}};
  EXPECT_EQ(Arg<int>(r, 0).error().Message(), "M argument 0: want a whole number, got 1.9");
  EXPECT_FALSE(Arg<unsigned>(r, 1));
  EXPECT_EQ(Arg<std::uint64_t>(r, 2).value(), UINT64_MAX);
  EXPECT_FALSE(Arg<std::int64_t>(r, 2));
  EXPECT_EQ(Arg<double>(r, 0).value(), 1.9);
  EXPECT_EQ(Arg<double>(Request{.Method = "M", .Args = {"true"}}, 0).error().Message(),
            "M argument 0: want a number, got true");
}

}  // namespace
}  // namespace sablekit::protocol
