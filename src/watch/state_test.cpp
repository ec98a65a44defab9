#include "src/watch/state.h"

#include <gtest/gtest.h>

namespace quillpost::watch {
namespace {

using namespace std::chrono;
using sablekit::base::WallTime;

WallTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(WatchState, Times) {
  struct Case {
    WallTime t;
    const char* text;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1767225600, 500'000'000), "2026-01-01T00:00:00.5Z"},
      {at(1767225600, 123'456'789), "2026-01-01T00:00:00.123456789Z"},
      {at(1767225600, 1'000), "2026-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    EXPECT_EQ(ParseTime(c.text), c.t) << c.text;
  }
  EXPECT_EQ(ParseTime("2026-01-01T02:00:00.5+02:00"), at(1767225600, 500'000'000));
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx", "yesterday"})
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
}

TEST(WatchState, RoundTripInByteOrder) {
  Done done;
  done["/in/b.pdf"] = Stamp{12, at(1767225600, 250'000'000)};
  done["/in/B.pdf"] = Stamp{0, at(1767225601)};
  done["/in/a<b>.pdf"] = Stamp{5, at(1767225602)};
  auto text = EncodeState(done);
  EXPECT_EQ(text, R"({"/in/B.pdf":{"size":0,"mod":"2026-01-01T00:00:01Z"},)"
                  R"("/in/a\u003cb\u003e.pdf":{"size":5,"mod":"2026-01-01T00:00:02Z"},)"
                  R"("/in/b.pdf":{"size":12,"mod":"2026-01-01T00:00:00.25Z"}})");
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, done);
}

TEST(WatchState, NamesThatAreNotUtf8AreWrittenLossily) {
  Done done;
  done[std::string("/in/\xff\xfe.pdf")] = Stamp{1, at(1)};
  done["/in/ok.pdf"] = Stamp{2, at(2)};
  auto back = DecodeState(EncodeState(done));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("/in/ok.pdf"), (Stamp{2, at(2)}));
}

TEST(WatchState, Rejects) {
  for (const char* bad : {"", "{", "[]", "null", "{\"a\":1}x"}) EXPECT_FALSE(DecodeState(bad)) << bad;
  auto partial = DecodeState(R"({"/a":{"size":1,"mod":"bad"},"/b":[],"/c":{"size":"1","mod":"1970-01-01T00:00:00Z"},)"
                             R"("/d":{"size":4,"mod":"1970-01-01T00:00:04Z"}})");
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ(partial->at("/d"), (Stamp{4, at(4)}));
}

}  // namespace
}  // namespace quillpost::watch
