#include "sablekit/protocol/protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace sablekit::protocol {
namespace {

using base::Json;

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

TEST(ProtocolJson, RequestOmitsEmptyKeys) {
  EXPECT_EQ(base::Marshal(Json(Request{.ID = "r1", .Method = "Hello"})), R"({"id":"r1","method":"Hello"})");

  Request full{.ID = "r2", .Method = "Scan", .Args = {R"({"a":1})", "\"x\""},
               .Pub = PublishInfo{}, .Resume = 0};
  EXPECT_EQ(base::Marshal(Json(full)),
            R"({"args":[{"a":1},"x"],"id":"r2","method":"Scan","pub":{"jwt":"","topic":"","url":"","v":0},"resume":0})");
}

TEST(ProtocolJson, EventAndPublishInfoWriteEveryKey) {
  EXPECT_EQ(base::Marshal(Json(Event{})), R"({"data":"","file":"","id":"","kind":"","seq":0,"stub":false})");
  EXPECT_EQ(base::Marshal(Json(ErrorReply{"boom"})), R"({"Msg":"boom"})");

  Event e{.ID = "r1", .Seq = 3, .Kind = "page", .File = "p.json", .Data = "{}", .Stub = true};
  EXPECT_EQ(Json(e).get<Event>(), e);
  PublishInfo p{.URL = "https://ev.example/pub", .JWT = "j", .Topic = "t", .Version = 2};
  EXPECT_EQ(Json(p).get<PublishInfo>(), p);
  EXPECT_NE(p, (PublishInfo{.URL = "https://ev.example/pub", .JWT = "j", .Topic = "t", .Version = 3}));
}

TEST(ProtocolJson, ParseRequestKeepsArgumentsAsText) {
  auto r = ParseRequest(R"({"id":"a","method":"M","args":["s",true,null,{"k":[1]}],"pub":{"url":"u","v":1},"resume":7})");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Args, (std::vector<std::string>{"\"s\"", "true", "null", R"({"k":[1]})"}));
  ASSERT_TRUE(r->Pub);
  EXPECT_EQ(r->Pub->URL, "u");
  EXPECT_EQ(r->Resume, 7);

  auto bare = ParseRequest(R"({"id":"a","method":"M"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Args.empty());
  EXPECT_FALSE(bare->Pub);
  EXPECT_FALSE(bare->Resume);

  for (const char* bad : {"", "[]", R"({"id":5})", R"({"args":"x"})", R"({"resume":"7"})"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
}

TEST(ProtocolArg, ReadsPositionalArguments) {
  Request r{.ID = "1", .Method = "UploadDocument", .Args = {"\"doc\"", "true", "null", "42"}};
  EXPECT_EQ(Arg<std::string>(r, 0).value(), "doc");
  EXPECT_EQ(Arg<bool>(r, 1).value(), true);
  EXPECT_EQ(Arg<std::string>(r, 2).value(), "");
  EXPECT_EQ(Arg<bool>(r, 2).value(), false);

  auto missing = Arg<std::string>(r, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "UploadDocument: missing argument 4");

  auto wrong = Arg<std::string>(r, 3);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("UploadDocument argument 3: ")) << wrong.error().Message();
  ASSERT_TRUE(wrong.error().Cause());
  EXPECT_TRUE(wrong.error().Message().ends_with(wrong.error().Cause()->Message()));

  Request none{.ID = "2", .Method = "Hello"};
  EXPECT_EQ(Arg<std::string>(none, 0).error().Message(), "Hello: missing argument 0");
}

}  // namespace
}  // namespace sablekit::protocol
