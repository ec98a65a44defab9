#include "sablekit/applog/rotating.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "testing/support/temp_dir.h"

namespace sablekit::applog {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RotatingFile, RotatesWhenARecordWouldPassTheLimit) {
  struct Case {
    std::string name;
    std::int64_t limit;
    std::size_t existing;  // bytes already in the log
    std::size_t record;    // bytes of the record written
    bool rotated;
  };
  const Case cases[] = {
      {"the real limit, 100 bytes over", kLogFileLimit, 5'242'800, 100, true},
      {"exactly at the limit stays", 100, 60, 40, false},
      {"one byte over rotates", 100, 60, 41, true},
      {"a record larger than the limit goes whole into an empty file", 100, 0, 250, false},
      {"a record larger than the limit after others rotates first", 100, 10, 250, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    fs::path log = tmp / "q.log";
    WriteFile(tmp / "q.log.1", "an older rotation\n");
    std::string existing(c.existing, 'o');
    WriteFile(log, existing);
    auto file = RotatingFile::Open(log, c.limit);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    std::string record = std::string(c.record - 1, 'r') + "\n";
    ASSERT_TRUE((*file)->Write(record).has_value());
    if (c.rotated) {
      EXPECT_EQ(ReadFile(log), record);
      EXPECT_EQ(fs::file_size(tmp / "q.log.1"), c.existing) << "the older rotation is replaced";
    } else {
      EXPECT_EQ(ReadFile(log), existing + record);
      EXPECT_EQ(ReadFile(tmp / "q.log.1"), "an older rotation\n");
    }
  }
}

TEST(RotatingFile, ConcurrentWritersKeepEveryLineWhole) {
  qp_testing::TempDir tmp;
  fs::path log = tmp / "q.log";
  constexpr int kThreads = 4, kLines = 250;
  // 1,000 lines of 22 bytes against a 15,000-byte limit: exactly one rotation (after 681 lines),
  // so every line is in one of the two files.
  auto file = RotatingFile::Open(log, 15'000);
  ASSERT_TRUE(file.has_value());
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          char line[32];
          std::snprintf(line, sizeof line, "writer %d line %07d\n", t, i);
          ASSERT_TRUE((*file)->Write(line).has_value());
        }
      });
    }
  }
  auto older = linesOf(ReadFile(tmp / "q.log.1"));
  auto newer = linesOf(ReadFile(log));
  EXPECT_EQ(older.size(), 681u);
  EXPECT_LE(fs::file_size(tmp / "q.log.1"), 15'000u);
  std::set<std::string> seen;
  for (const auto* lines : {&older, &newer}) {
    for (const auto& l : *lines) {
      EXPECT_EQ(l.size(), 21u) << "torn line: " << l;
      EXPECT_TRUE(seen.insert(l).second) << "twice: " << l;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(RotatingFile, AFailedReopenIsRetriedAtTheNextWrite) {
  qp_testing::TempDir tmp;
  fs::path dir = tmp / "logs";
  fs::create_directories(dir);
  auto file = RotatingFile::Open(dir / "q.log", 10);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->Write("first\n").has_value());

  fs::remove_all(dir);  // the rotation can neither move nor reopen the file
  EXPECT_FALSE((*file)->Write("lost\n").has_value());
  EXPECT_FALSE((*file)->Write("lost again\n").has_value());

  fs::create_directories(dir);
  EXPECT_TRUE((*file)->Write("back\n").has_value());
  EXPECT_TRUE((*file)->Write("more\n").has_value());
  EXPECT_EQ(ReadFile(dir / "q.log"), "back\nmore\n");
}

TEST(RotatingFile, WritesFailAfterClose) {
  qp_testing::TempDir tmp;
  auto file = RotatingFile::Open(tmp / "q.log");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->Write("kept\n").has_value());
  (*file)->Close();
  (*file)->Close();
  EXPECT_FALSE((*file)->Write("dropped\n").has_value());
  EXPECT_EQ(ReadFile(tmp / "q.log"), "kept\n");
}

}  // namespace
}  // namespace sablekit::applog
