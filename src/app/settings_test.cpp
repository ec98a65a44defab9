#include "src/app/settings.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sablekit/log/text.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
namespace log = sablekit::log;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// Keeps the log's lines in memory.
class Lines final : public log::Writer {
 public:
  sablekit::base::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

struct Fixture {
  qp_testing::TempDir tmp;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  log::Logger logger{std::make_shared<log::TextHandler>(lines)};
  // 2026-03-01T14:03:07Z
  sablekit::base::WallTime now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(14) +
                                 std::chrono::minutes(3) + std::chrono::seconds(7);

  std::unique_ptr<config::Store> open() { return OpenSettings(tmp.path(), logger, now); }
};

TEST(OpenSettings, ReadableSettingsAreUsed) {
  Fixture f;
  WriteFile(f.tmp / "config.json", "{\"a\": \"1\"}");
  WriteFile(f.tmp / "config.json.new", "{\"a\": \"2\"}");
  auto store = f.open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Path(), f.tmp / "config.json");
  EXPECT_EQ(store->Get("a"), "1");
  EXPECT_EQ(f.lines->text(), "");
}

TEST(OpenSettings, UnreadableSettingsFallBackToTheNewFileForTheRun) {
  for (const char* bad : {"{not json", "{\"a\": 1}"}) {
    Fixture f;
    WriteFile(f.tmp / "config.json", bad);
    auto store = f.open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Path(), f.tmp / "config.json.new");
    EXPECT_NE(f.lines->text().find("level=ERROR msg=\"config unreadable; starting empty\" error="), std::string::npos)
        << f.lines->text();

    ASSERT_TRUE(store->Set("Device:x", "{}").has_value());
    EXPECT_EQ(ReadFile(f.tmp / "config.json"), bad);
    // The next start, with "config.json" still unreadable, finds the saved setting again.
    auto next = f.open();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Get("Device:x"), "{}");
  }
}

TEST(OpenSettings, EmptySettingsFileIsTheEmptyStore) {
  Fixture f;
  WriteFile(f.tmp / "config.json", "");
  auto store = f.open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Path(), f.tmp / "config.json");
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(f.lines->text(), "");
  EXPECT_FALSE(fs::exists(f.tmp / "config.json.new"));
}

TEST(OpenSettings, BothUnreadableMovesTheFallbackAsideAndStartsEmpty) {
  Fixture f;
  WriteFile(f.tmp / "config.json", "{broken");
  WriteFile(f.tmp / "config.json.new", "also broken");
  WriteFile(f.tmp / "config.json.new.corrupt-20260301T140307Z", "an earlier one, same second");

  auto store = f.open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Path(), f.tmp / "config.json.new");
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(ReadFile(f.tmp / "config.json"), "{broken");
  EXPECT_EQ(ReadFile(f.tmp / "config.json.new.corrupt-20260301T140307Z"), "an earlier one, same second");
  EXPECT_EQ(ReadFile(f.tmp / "config.json.new.corrupt-20260301T140307Z-1"), "also broken");
  EXPECT_NE(f.lines->text().find("msg=\"settings fallback unreadable; moved aside\""), std::string::npos);

  ASSERT_TRUE(store->Set("k", "v").has_value());
  EXPECT_EQ(ReadFile(f.tmp / "config.json.new"), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace quillpost::app
