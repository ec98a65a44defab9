/*
 * Checks which Message fields reach the JSON, and which messages SendUploadDone sends for a
 * success, a failure, a job without a usable pairing, and a pairing that is gone.
 */
#include "src/localapi/message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillpost::localapi {
namespace {

using sablekit::base::Json;
using sablekit::uploads::Done;

TEST(MessageTest, EmptyFieldsAreLeftOut) {
  EXPECT_EQ(Json(Message{}).dump(), "{}");
  EXPECT_EQ(Json(Message{.Id = "7", .Result = {{"a", 1}}, .Error = "boom", .Broadcast = "console"}).dump(),
            R"({"Broadcast":"console","Error":"boom","Id":"7","Result":{"a":1}})");
  EXPECT_EQ(Json(Message{.Result = false}).dump(), R"({"Result":false})");  // false is a value
}

TEST(MessageTest, UploadOutcomesGoToThePostingPairingOnly) {
  struct Sent {
    std::string pairing;
    std::string json;
  };
  std::vector<Sent> sent;
  bool present = true;
  // Records every message and answers with `present`, standing in for whether the pairing still
  // exists.
  DeliverFunc deliver = [&](const std::string& p, const Message& m) {
    sent.push_back({p, Json(m).dump()});
    return present;
  };

  Done ok{.ID = "u1", .Meta = {{"cid", "pair-1"}}, .Result = R"({"id":5})"};
  SendUploadDone(deliver, ok);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pairing, "pair-1");
  // The answer text {"id":5} arrives as a JSON object, not as a string.
  EXPECT_EQ(sent[0].json, R"({"Broadcast":"u1","Result":{"id":5}})");
  EXPECT_EQ(sent[1].json, R"({"Broadcast":"console","Result":{"progress":100}})");

  sent.clear();
  SendUploadDone(deliver, Done{.ID = "u2", .Meta = {{"cid", "pair-2"}}, .Err = sablekit::base::Error("HTTP 404")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pairing, "pair-2");
  EXPECT_EQ(sent[0].json, R"({"Broadcast":"u2","Error":"HTTP 404"})");

  sent.clear();
  // None of these three calls sends anything: no "cid", an empty one, and an empty DeliverFunc.
  SendUploadDone(deliver, Done{.ID = "u3", .Result = "{}"});                         // queued by a watcher
  SendUploadDone(deliver, Done{.ID = "u4", .Meta = {{"cid", ""}}, .Result = "{}"});  // no pairing
  SendUploadDone(DeliverFunc(), ok);                                                 // no hook
  EXPECT_TRUE(sent.empty());

  present = false;  // the pairing is gone: dropped, nothing retried
  SendUploadDone(deliver, ok);
  // A false answer from deliver does not stop the second message; both are still sent, once each.
  EXPECT_EQ(sent.size(), 2u);

  sent.clear();
  SendUploadDone(deliver, Done{.ID = "u5", .Meta = {{"cid", "p"}}, .Result = "not json"});
  ASSERT_EQ(sent.size(), 2u);
  // Text that does not parse as JSON is passed on as a JSON string.
  EXPECT_EQ(sent[0].json, R"({"Broadcast":"u5","Result":"not json"})");
}

}  // namespace
}  // namespace quillpost::localapi
