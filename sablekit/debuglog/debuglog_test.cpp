#include "sablekit/debuglog/debuglog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

namespace sablekit::debuglog {
namespace {

using namespace std::chrono_literals;

class DebuglogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 14:03:07.042 UTC on some day.
  base::FakeClock clock{base::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)) + 14h + 3min + 7s +
                        42ms};
  Ring ring{clock};
};

TEST_F(DebuglogTest, EventLineFormat) {
  struct Case {
    std::function<void(Ring&)> record;
    std::string want;
  } cases[] = {
      {[](Ring& r) { r.Event("API send", "id", "ab12", "method", "GET", "endpoint", "me"); },
       "14:03:07.042 DEBUG API send id=ab12 method=GET endpoint=me"},
      {[](Ring& r) { r.Event("lonely", "key"); }, "14:03:07.042 DEBUG lonely"},
      {[](Ring& r) { r.Event("pairs", "a", 1, "b"); }, "14:03:07.042 DEBUG pairs a=1"},
      {[](Ring& r) {
         r.Event("kinds", "ok", false, "status", 404, "err", base::Error("boom: x"), "n", std::int64_t{-3});
       },
       "14:03:07.042 DEBUG kinds ok=false status=404 err=boom: x n=-3"},
  };
  for (auto& c : cases) {
    c.record(ring);
    EXPECT_EQ(ring.Recent(1).at(0), c.want);
  }
  clock.Advance(1h + 999ms);
  ring.Event("later");
  EXPECT_EQ(ring.Recent(1).at(0), "15:03:08.041 DEBUG later");
}

TEST_F(DebuglogTest, RecentIsOldestFirstAndBounded) {
  ring.Line("one");
  ring.Line("two");
  ring.Line("three");
  EXPECT_EQ(ring.Recent(30), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ring.Recent(2), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(ring.Recent(0).empty());
  EXPECT_TRUE(ring.Recent(-1).empty());

  Ring full(clock);
  for (int i = 1; i <= 501; ++i) full.Line("line " + std::to_string(i));
  auto all = full.Recent(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 501");
}

// A long error text reaches a report whole, through either entry point, and keeps its place until
// 500 newer lines have pushed it out.
TEST_F(DebuglogTest, KeepsLongLinesWhole) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "segment " + std::to_string(i) + (i % 100 == 99 ? "\n" : "; ");
  text += "END";
  const std::string event = "14:03:07.042 DEBUG upload attempt err=put page: " + text + " try=2";
  const std::string line = "14:03:07.042 ERROR upload failed err=" + text;

  ring.Event("upload attempt", "err", base::Error::Wrap("put page: ", base::Error(text)), "try", 2);
  ring.Line(line);
  EXPECT_EQ(ring.Recent(2), (std::vector<std::string>{event, line}));

  for (int i = 0; i < 498; ++i) ring.Line("short " + std::to_string(i));
  auto full = ring.Recent(500);
  ASSERT_EQ(full.size(), 500u);
  EXPECT_EQ(full[0], event);
  EXPECT_EQ(full[1], line);

  ring.Line("one more");
  auto later = ring.Recent(500);
  EXPECT_EQ(later.front(), line);
  EXPECT_EQ(full[0], event) << "a returned list must not change with later lines";
}

TEST_F(DebuglogTest, ManyThreadsLoseNoLine) {
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([this, t] {
        for (int i = 0; i < 100; ++i) ring.Event("w", "t", t, "i", i);
      });
    }
    std::jthread reader([this] {
      for (int i = 0; i < 100; ++i) (void)ring.Recent(500);
    });
  }
  EXPECT_EQ(ring.Recent(500).size(), 400u);
}

}  // namespace
}  // namespace sablekit::debuglog
