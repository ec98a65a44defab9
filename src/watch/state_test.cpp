/*
 * Tests of the state codec and log: time text in both directions, the exact compacted text and its
 * round trip, the older form, and rejection of non-state text alongside skipping of later bad
 * lines. The last test drives a StateLog through thousands of changes, a compaction and a torn
 * last line.
 */
#include "src/watch/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/support/temp_dir.h"

namespace quillpost::watch {
namespace {

using namespace std::chrono;
using sablekit::base::WallTime;

// Builds a WallTime from seconds and nanoseconds since the epoch.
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
  // Each time must format to its text and parse back equal, so trimming and padding of the
  // fraction are exact inverses.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    EXPECT_EQ(ParseTime(c.text), c.t) << c.text;
  }
  EXPECT_EQ(ParseTime("2026-01-01T02:00:00.5+02:00"), at(1767225600, 500'000'000));
  // These are rejected: a missing time or zone, month 13, a day the month lacks, a dot with no
  // digits, and text after the zone.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx", "yesterday"})
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
}

TEST(WatchState, RoundTripInByteOrder) {
  Entries entries;
  entries["/in/b.pdf"] = Entry{Stamp{12, at(1767225600, 250'000'000)}, 7, Phase::kDone};
  entries["/in/B.pdf"] = Entry{Stamp{0, at(1767225601)}, 0, Phase::kDone};
  entries["/in/a<b>.pdf"] = Entry{Stamp{5, at(1767225602)}, 9, Phase::kQueuing};
  entries[std::string("/in/\xff\xfe.pdf")] = Entry{Stamp{1, at(1)}, 3, Phase::kCreated};
  entries["/in/split.pdf"] = Entry{Stamp{2, at(2)}, 0, Phase::kCreated, {{"1 INV-1", 8}, {"2 INV-2", 9}}};
  auto text = EncodeState(entries);
  EXPECT_EQ(text,
            R"({"path":"/in/B.pdf","size":0,"mod":"2026-01-01T00:00:01Z","phase":"done"})"
            "\n"
            R"({"path":"/in/a\u003cb\u003e.pdf","size":5,"mod":"2026-01-01T00:00:02Z","doc":9,"phase":"queuing"})"
            "\n"
            R"({"path":"/in/b.pdf","size":12,"mod":"2026-01-01T00:00:00.25Z","doc":7,"phase":"done"})"
            "\n"
            R"({"path":"/in/split.pdf","size":2,"mod":"1970-01-01T00:00:02Z","phase":"created",)"
            R"("parts":{"1 INV-1":8,"2 INV-2":9}})"
            "\n"
            R"({"pathHex":"2f696e2ffffe2e706466","size":1,"mod":"1970-01-01T00:00:01Z","doc":3,"phase":"created"})"
            "\n");
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, entries) << "a name that is not UTF-8 comes back byte for byte";
}

// Of three entries only /d survives. /a has a bad mod and /c a string size; both are skipped
// without failing the decode.
TEST(WatchState, ReadsTheOlderForm) {
  auto old = DecodeState(R"({"/a":{"size":1,"mod":"bad"},"/c":{"size":"1","mod":"1970-01-01T00:00:00Z"},)"
                         R"("/d":{"size":4,"mod":"1970-01-01T00:00:04Z"}})");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ(old->at("/d"), (Entry{Stamp{4, at(4)}, 0, Phase::kDone}));
}

TEST(WatchState, Rejects) {
  // Each text fails on its first line: a broken object, an array, null, text after an object, and
  // an object whose value is not an object.
  for (const char* bad : {"{", "[]", "null", "{\"a\":1}x", "{\"/a\":1}"}) EXPECT_FALSE(DecodeState(bad)) << bad;
  // Later lines that do not read (the last one cut short by a crash) are skipped.
  auto torn = DecodeState(R"({"path":"/a","size":1,"mod":"1970-01-01T00:00:01Z","phase":"done"})"
                          "\n"
                          R"({"path":"/b","size":2,"mod":"1970-01-01T00:00:02Z","phase":"wat"})"
                          "\n"
                          R"({"path":"/b","size":2,"mod":"1970-01-01T00:00:02Z","phase":"created","parts":{"1 X":"8"}})"
                          "\n"
                          R"({"path":"/c","si)");
  // Only /a reads. The unknown phase, the string part value and the torn line are each skipped.
  ASSERT_TRUE(torn);
  EXPECT_EQ(torn->size(), 1u);
}

// Each change costs one short line, whatever the number of files remembered; the file is
// rewritten only now and then, and a reopened log holds exactly what was acknowledged.
TEST(WatchState, LogAppendsAndCompacts) {
  qp_testing::TempDir tmp;
  const std::string file = (tmp / "state").string();
  StateLog log;
  ASSERT_TRUE(log.Open(file));
  std::uintmax_t written = 0;
  // Growth in file size counts as appended bytes. A shrink is taken as a compaction that wrote the
  // whole file, so written sums the bytes actually written.
  for (int i = 0; i < 3000; ++i) {
    auto before = std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
    ASSERT_TRUE(log.Put("/in/f" + std::to_string(i) + ".pdf", Entry{Stamp{i, at(i)}, i + 1, Phase::kDone}));
    auto after = std::filesystem::file_size(file);
    written += after > before ? after - before : after;
  }
  const auto size = std::filesystem::file_size(file);
  // Total writes must stay within a small multiple of the final size, which would fail if every
  // change rewrote the whole file.
  EXPECT_LT(written, 4 * size) << "writes proportional to the changes, not to the files times the changes";
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(log.Forget("/in/f" + std::to_string(i) + ".pdf"));
  // After 2000 of the 3000 entries are forgotten, 1000 remain, so the line count must be within
  // append's compaction threshold.
  EXPECT_LE(log.Lines(), 2 * 1000u + 64) << "a log of mostly history is compacted";

  // A crash in the middle of a line: the line is lost, the rest stays, and the next change reads.
  {
    // Appends half a line with no newline, as a crash mid-write would leave it.
    std::ofstream out(file, std::ios::app);
    out << R"({"path":"/in/torn)";
  }
  StateLog again;
  // Opening skips the torn line, and because the text does not end in a newline, rewrites the file
  // so the next append starts on a line of its own.
  ASSERT_TRUE(again.Open(file));
  EXPECT_EQ(again.All(), log.All());
  ASSERT_TRUE(again.Put("/in/new.pdf", Entry{Stamp{1, at(1)}, 5, Phase::kCreated}));
  StateLog third;
  ASSERT_TRUE(third.Open(file));
  // The 1000 surviving entries plus the new one. The third read shows that the line appended after
  // the torn one reads back.
  EXPECT_EQ(third.All().size(), 1001u);
  EXPECT_EQ(third.Get("/in/new.pdf"), (Entry{Stamp{1, at(1)}, 5, Phase::kCreated}));
}

}  // namespace
}  // namespace quillpost::watch
