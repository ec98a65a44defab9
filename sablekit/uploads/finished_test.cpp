// The notes log of sent jobs on its own: its clean-up with names and notes of any date, and a disk
// that takes no note.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sablekit/base/fault_filesystem.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queued_jobs.h"
#include "testing/support/temp_dir.h"

namespace sablekit::uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-01T00:00:00Z.
const base::WallTime kNow = base::WallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string note(std::int64_t document, std::string_view time) {
  return R"({"id":"j)" + std::to_string(document) + R"(","document":)" + std::to_string(document) +
         R"(,"name":"a.pdf","time":")" + std::string(time) + "\"}\n";
}

// Names and notes of any date, a log's or a note's, are cleaned up by their age without
// overflowing the clock's arithmetic: what is older than the keeping time goes, what the clock
// cannot hold is not taken for a log or a note of the queue and is left alone.
TEST(FinishedLogTest, CleanUpOfAnyDate) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    bool kept;                      // the file itself is still there after the clean-up
    std::vector<std::int64_t> held;  // documents whose notes are still known afterwards
  };
  const Case cases[] = {
      // A note of the earliest year the time parser takes, in a log old enough to be read: it
      // goes; the recent note beside it moves to a log of its own.
      {"a note of 1700", "20260101T000000-aaaa.log", note(1, "1700-01-01T00:00:00Z") + note(2, "2026-02-27T00:00:00Z"),
       false, {2}},
      {"a note of the latest year the parser takes", "20260101T000000-aaaa.log", note(3, "2200-12-31T23:59:59Z"),
       false, {3}},
      {"a log named for year 0", "00000101T000000-aaaa.log", note(4, "2026-02-27T00:00:00Z"), true, {4}},
      {"a log named for year 9999", "99991231T235959-aaaa.log", note(5, "2026-02-27T00:00:00Z"), true, {5}},
      {"an older version's note beyond the clock", "999999999999-job.json", R"({"id":"job","document":6,"name":"a.pdf"})",
       true, {6}},
      {"an older version's note of 1970", "000000000001-job.json", R"({"id":"job","document":7,"name":"a.pdf"})",
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    const fs::path queue = tmp / "queue";
    const fs::path notes = queue / kFinished;
    qp_testing::WriteFile(notes / c.file, c.text);
    FinishedLog log(base::DefaultFileSystem(), queue);
    log.Prune(kNow);
    EXPECT_EQ(namesIn(notes).contains(c.file), c.kept);
    // A second clean-up a day later finds nothing more to move: what was kept stays, once.
    log.Prune(kNow + 24h);
    auto queued = QueuedJobs::Read(tmp.path());
    for (std::int64_t document = 1; document <= 7; ++document) {
      const bool held = std::ranges::find(c.held, document) != c.held.end();
      EXPECT_EQ(queued.Holds(document, "a.pdf"), held) << document;
    }
  }
}

// A disk that takes no note leaves no empty log behind, however often the notes are tried; the
// log appears with its first note.
TEST(FinishedLogTest, NoLogWithoutANote) {
  qp_testing::TempDir tmp;
  const fs::path queue = tmp / "queue";
  base::FaultFileSystem disk;
  FinishedLog log(disk, queue);
  Job job{.Document = 9, .Name = "a.pdf"};
  for (base::FileOp op : {base::FileOp::kWrite, base::FileOp::kSync}) {
    disk.FailNth(op, 1, /*sticky=*/true);
    for (int i = 0; i < 4; ++i) {
      std::string id = "j";
      id += std::to_string(i);  // appended in place: GCC 12 misreads "j" + ... as an overlapping copy
      EXPECT_FALSE(log.Note(id, job, kNow + std::chrono::hours(2 * i)));
    }
    disk.ClearFaults();
    EXPECT_TRUE(namesIn(queue / kFinished).empty()) << static_cast<int>(op);
  }
  ASSERT_TRUE(log.Note("j", job, kNow));
  EXPECT_EQ(namesIn(queue / kFinished).size(), 1u);
  EXPECT_TRUE(QueuedJobs::Read(tmp.path()).Holds(9, "a.pdf"));
}

}  // namespace
}  // namespace sablekit::uploads
