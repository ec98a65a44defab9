#include "sablekit/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/temp_dir.h"

namespace sablekit::base {
namespace {

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  qp_testing::TempDir dir;
  auto file = dir / "a.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  ASSERT_TRUE(WriteFileAtomic(file, "second", 0600));
  EXPECT_EQ(ReadFile(file).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(Files, ModesAreExplicitNotUmask) {
  qp_testing::TempDir dir;
  auto old = ::umask(0);
  auto nested = dir / "x" / "y" / "z";
  auto made = MakeDirs(nested, 0700);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(modeOf(dir / "x"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  ASSERT_TRUE(WriteFile(nested / "f", "x", 0644));
  EXPECT_EQ(modeOf(nested / "f"), 0644u);
}

TEST(Files, Errors) {
  qp_testing::TempDir dir;
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  ASSERT_TRUE(WriteFile(dir / "plain", "x"));
  auto through_file = MakeDirs(dir / "plain" / "sub");
  ASSERT_FALSE(through_file);
  auto into_missing = WriteFileAtomic(dir / "no" / "such" / "f", "x");
  ASSERT_FALSE(into_missing);
  EXPECT_TRUE(into_missing.error().IsNotExist());
}

TEST(Files, MakeDirsOnExistingIsFine) {
  qp_testing::TempDir dir;
  EXPECT_TRUE(MakeDirs(dir.path()));
  EXPECT_TRUE(MakeDirs(dir / "a/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
}

}  // namespace
}  // namespace sablekit::base
