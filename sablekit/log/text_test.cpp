/*
 * Tests the text log format and handler against fixed expected lines. TextFormat tests call Format
 * directly on records stamped with kTime, under a time zone that ZoneTest sets for each test and
 * restores afterwards, so the expected local times do not depend on the machine. Handler tests
 * send records through Logger into a RecordingWriter and compare each captured Write; the handler
 * ends each line with a line feed, which Format leaves out. The last test replaces the process's
 * default logger and puts the previous one back.
 */
#include "sablekit/log/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace sablekit::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Collects every Write as one entry.
class RecordingWriter final : public Writer {
 public:
  // The data is stored before the failure is checked, so a failing writer still shows what it was
  // asked to write; the write-error test counts on that.
  base::Result<void> Write(std::string_view data) override {
    writes.emplace_back(data);
    if (fail) return base::Fail("disk full");
    return {};
  }
  std::vector<std::string> writes;
  bool fail = false;
};

// Sets the process's time zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ, so the formatter's local-time conversion sees the new
  // zone at once. In a POSIX TZ string the sign is inverted: "IST-5:30" is five and a half hours
  // east of UTC.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void SetUp() override {
    // An unset TZ stays an empty optional, so TearDown unsets it again rather than setting it to
    // an empty string.
    if (const char* old = ::getenv("TZ")) old_ = old;
    SetZone("QPT-1");  // one hour east of UTC, no daylight saving
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-01 13:03:07.042999 UTC: the sub-millisecond part must be cut, not rounded.
const base::WallTime kTime = sys_days{2026y / March / 1} + 13h + 3min + 7s + 42ms + 999us;

// Every record gets the same kTime, so each expected line can begin with one fixed time text.
Record rec(Level level, std::string msg, std::vector<Attr> attrs = {}) {
  return Record{kTime, level, std::move(msg), std::move(attrs)};
}

using TextFormatTest = ZoneTest;

TEST_F(TextFormatTest, Lines) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  // kTime is 13:03:07.042999 UTC. One hour east, as SetUp sets, that is 14:03:07, and the 999 µs
  // are dropped, giving .042.
  const std::string t = "time=2026-03-01T14:03:07.042+01:00 ";
  Case cases[] = {
      {"plain", rec(LevelInfo, "started"), t + "level=INFO msg=started"},
      {"quoted message", rec(LevelWarn, "scan finished"), t + "level=WARN msg=\"scan finished\""},
      {"empty message", rec(LevelError, ""), t + "level=ERROR msg=\"\""},
      {"strings",
       rec(LevelInfo, "m",
           {{"empty", ""},
            {"eq", "a=b"},
            {"quote", "say \"hi\""},
            {"lines", "one\ntwo\tthree"},
            {"bell", "\a\x01\x7f"},
            {"path", "C:\\dir\\f.jpg"},
            {"umlaut", "Grüße"},
            {"nbsp", "a\u00a0b"},
            {"bad", "\xff"},
            {"sep", "x\u2028y"}}),
       t + "level=INFO msg=m empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" lines=\"one\\ntwo\\tthree\" "
           "bell=\"\\a\\x01\\x7f\" path=C:\\dir\\f.jpg umlaut=Grüße nbsp=\"a\\u00a0b\" bad=\"\\xff\" "
           "sep=\"x\\u2028y\""},
      {"numbers",
       rec(LevelInfo, "m",
           {{"i", -3},
            {"u", std::uint64_t{18446744073709551615u}},
            {"f", 1.5},
            {"big", 1e6},
            {"mid", 123456.0},
            {"small", 0.0001},
            {"tiny", 1e-5},
            {"huge", 1e100},
            {"neg", -2.25},
            {"zero", 0.0},
            {"third", 1.0 / 3}}),
       t + "level=INFO msg=m i=-3 u=18446744073709551615 f=1.5 big=1e+06 mid=123456 small=0.0001 tiny=1e-05 "
           "huge=1e+100 neg=-2.25 zero=0 third=0.3333333333333333"},
      {"flags, durations, errors, times",
       rec(LevelInfo, "m",
           {{"ok", true},
            {"no", false},
            {"d1", 1500ms},
            {"d2", 2min},
            {"d3", 300ms},
            {"d4", 1500ns},
            {"d5", 0s},
            {"d6", 1h + 2min + 3s},
            {"d7", -5s},
            {"d8", 42ns},
            {"error", base::Error::FromErrno(EACCES, "open", "/x")},
            {"at", kTime + 1h}}),
       t + "level=INFO msg=m ok=true no=false d1=1.5s d2=2m0s d3=300ms d4=1.5µs d5=0s d6=1h2m3s d7=-5s d8=42ns "
           "error=\"open /x: Permission denied\" at=2026-03-01T15:03:07.042+01:00"},
      {"groups",
       rec(LevelInfo, "m",
           {Group("scan", {{"id", "ab12"}, {"pages", 3}, Group("dev", {{"name", "HP 1"}})}),
            Group("none", {}),
            Group("", {{"inline", 1}}),
            {"after", "x"}}),
       t + "level=INFO msg=m scan.id=ab12 scan.pages=3 scan.dev.name=\"HP 1\" inline=1 after=x"},
      {"key needing quotes", rec(LevelInfo, "m", {{"a key", 1}}), t + "level=INFO msg=m \"a key\"=1"},
  };
  // One format serves every case because Format keeps no state between calls.
  TextFormat f;
  for (const auto& c : cases) EXPECT_EQ(f.Format(c.record), c.want) << c.name;
}

TEST_F(TextFormatTest, LevelNames) {
  struct Case {
    Level level;
    bool name_notice;
    const char* want;
  };
  // A level between named ones is written as the nearest named level below it plus the distance.
  // Since 5 gives WARN+1 and -5 gives DEBUG-1, the named levels sit at -4, 0, 4 and 8, and
  // anything below DEBUG counts down from it. name_notice renames only level 2, so 3 stays INFO+3.
  Case cases[] = {
      {LevelDebug, false, "DEBUG"}, {-5, false, "DEBUG-1"}, {-2, false, "DEBUG+2"}, {LevelInfo, false, "INFO"},
      {1, false, "INFO+1"},         {2, false, "INFO+2"},   {2, true, "NOTICE"},    {3, false, "INFO+3"},
      {3, true, "INFO+3"},          {LevelWarn, true, "WARN"}, {5, false, "WARN+1"}, {LevelError, false, "ERROR"},
      {9, true, "ERROR+1"},
  };
  for (const auto& c : cases) {
    // Format ignores options.level. The default minimum is INFO, yet DEBUG records are still
    // formatted here; only the handler's Enabled filters.
    TextFormat f(TextOptions{.omit_time = true, .name_notice = c.name_notice});
    EXPECT_EQ(f.Format(rec(c.level, "m")), std::string("level=") + c.want + " msg=m")
        << c.level << " " << c.name_notice;
  }
}

TEST_F(TextFormatTest, ZoneOffsets) {
  // 13:03 UTC becomes 18:33, with offset +05:30.
  SetZone("IST-5:30");
  EXPECT_EQ(TextFormat().Format(rec(LevelInfo, "m")), "time=2026-03-01T18:33:07.042+05:30 level=INFO msg=m");
  // Three hours west: 10:03, with offset -03:00.
  SetZone("QPT+3");
  EXPECT_EQ(TextFormat().Format(rec(LevelInfo, "m")), "time=2026-03-01T10:03:07.042-03:00 level=INFO msg=m");
  // A zero offset is written as Z rather than +00:00.
  SetZone("UTC0");
  EXPECT_EQ(TextFormat().Format(rec(LevelInfo, "m")), "time=2026-03-01T13:03:07.042Z level=INFO msg=m");
  // Before 1970 the milliseconds still count forward within the second.
  Record old{sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms, LevelInfo, "m", {}};
  // This instant is 750 ms before the epoch. The expected .250 shows that the second is the floor
  // of the instant and the fraction is counted forward from it.
  EXPECT_EQ(TextFormat().Format(old), "time=1969-12-31T23:59:59.250Z level=INFO msg=m");
}

TEST_F(TextFormatTest, AddedAttributesAndGroupsKeepTheirOrder) {
  TextFormat f = TextFormat(TextOptions{.omit_time = true})
                     .WithAttrs({{"a", 1}})
                     .WithGroup("g")
                     .WithAttrs({{"b", 2}})
                     .WithGroup("")
                     .WithGroup("h");
  // Each attribute keeps the group prefix that was open when it was added. a has none, b gets g,
  // and the record's own c gets the full g.h; the empty group adds no dot.
  EXPECT_EQ(f.Format(rec(LevelInfo, "m", {{"c", 3}})), "level=INFO msg=m a=1 g.b=2 g.h.c=3");
  // The format it came from is unchanged.
  EXPECT_EQ(TextFormat(TextOptions{.omit_time = true}).Format(rec(LevelInfo, "m", {{"c", 3}})),
            "level=INFO msg=m c=3");
}

using TextHandlerTest = ZoneTest;

TEST_F(TextHandlerTest, LoggerWritesOneLinePerEnabledRecord) {
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(std::make_shared<TextHandler>(out, TextOptions{.level = LevelInfo, .omit_time = true,
                                                               .name_notice = true}));
  // Below the handler's LevelInfo, so no Write happens.
  logger.Debug("hidden");
  logger.Info("shown", {{"n", 1}});
  logger.Notice("started", {{"version", "1.2.3"}});
  // Attributes added by With come before the record's own, and the group opened after them
  // prefixes only the record's ms.
  logger.With({{"link", "ab"}}).WithGroup("req").Warn("slow", {{"ms", 900}});
  // Level 3 has no name of its own even with name_notice, so it prints as INFO+3.
  logger.Log(3, "between");
  EXPECT_FALSE(logger.Enabled(LevelDebug));
  EXPECT_TRUE(logger.Enabled(1));
  EXPECT_EQ(out->writes, (std::vector<std::string>{
                             "level=INFO msg=shown n=1\n",
                             "level=NOTICE msg=started version=1.2.3\n",
                             "level=WARN msg=slow link=ab req.ms=900\n",
                             "level=INFO+3 msg=between\n",
                         }));
}

TEST_F(TextHandlerTest, LoggerStampsTheCurrentTime) {
  SetZone("UTC0");
  auto out = std::make_shared<RecordingWriter>();
  Logger logger(std::make_shared<TextHandler>(out));
  // The written time keeps whole milliseconds only, so the lower bound is floored the same way.
  // Without that, a stamp cut down to the same millisecond could fall before it.
  auto before = floor<milliseconds>(system_clock::now());
  logger.Info("m");
  auto after = system_clock::now();
  ASSERT_EQ(out->writes.size(), 1u);
  std::tm tm{};
  std::string text = out->writes[0];
  ASSERT_EQ(text.substr(0, 5), "time=");
  ASSERT_NE(::strptime(text.c_str() + 5, "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  // "time=" takes 5 bytes and "YYYY-MM-DDTHH:MM:SS." takes 20, so the milliseconds are at offsets
  // 25 to 27. timegm reads the parsed fields as UTC, which matches the UTC0 zone set above.
  auto stamped = system_clock::from_time_t(::timegm(&tm)) + milliseconds(std::stoi(text.substr(25, 3)));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(TextHandlerTest, WriteErrorsReachTheHandlerButNotTheLogger) {
  auto out = std::make_shared<RecordingWriter>();
  out->fail = true;
  auto handler = std::make_shared<TextHandler>(out);
  // Handle returns the writer's error to its caller.
  EXPECT_FALSE(handler->Handle(rec(LevelInfo, "m")).has_value());
  // The logger call gives nothing back to check; its write still reaches the writer and is the
  // second entry counted below.
  Logger(handler).Error("still fine");
  // Two entries: the failed Handle and the logger's record. RecordingWriter kept both before
  // failing.
  EXPECT_EQ(out->writes.size(), 2u);
}

TEST_F(TextHandlerTest, ConcurrentRecordsStayWhole) {
  // The writer itself is not thread-safe: the handler's shared lock must serialise every write,
  // also between handlers derived from one another.
  auto out = std::make_shared<RecordingWriter>();
  Logger base(std::make_shared<TextHandler>(out, TextOptions{.omit_time = true}));
  // The 200-byte pad makes every line long, which widens the span in which writes that are not
  // serialised could overlap.
  constexpr int kThreads = 8, kRecords = 200;
  {
    // The jthreads join when this block ends, so every record has been written before the checks
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread derives its own handler with With; derived handlers share the base's mutex.
        Logger l = base.With({{"thread", t}});
        for (int i = 0; i < kRecords; ++i) l.Info("record", {{"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  // 8 threads times 200 records is 1600 writes, with none lost or merged.
  ASSERT_EQ(out->writes.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& w : out->writes) {
    EXPECT_TRUE(w.starts_with("level=INFO msg=record thread=")) << w;
    // Exactly one line feed per entry means no write carried two records or only part of one.
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
  }
}

// No ZoneTest here: with omit_time the zone plays no part. The default logger handles INFO but not
// DEBUG.
TEST(DefaultLogger, ReplacedBySetDefault) {
  Logger before = Default();
  EXPECT_TRUE(before.Enabled(LevelInfo));
  EXPECT_FALSE(before.Enabled(LevelDebug));
  auto out = std::make_shared<RecordingWriter>();
  SetDefault(Logger(std::make_shared<TextHandler>(out, TextOptions{.omit_time = true})));
  Default().Warn("via default");
  // The old default is restored before the Debug call, so that call goes to it and the test leaves
  // the global logger as it found it; out sees only the warning.
  SetDefault(before);
  Default().Debug("not recorded");
  EXPECT_EQ(out->writes, std::vector<std::string>{"level=WARN msg=\"via default\"\n"});
}

}  // namespace
}  // namespace sablekit::log
