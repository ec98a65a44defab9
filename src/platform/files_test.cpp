#include "src/platform/files.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  qp_testing::TempDir tmp;
  WriteFile(tmp / "a", "A");
  WriteFile(tmp / "b", "B");
  fs::create_directories(tmp / "dir");

  // Onto an existing file or folder: nothing changes, and the caller can tell why.
  for (const char* taken : {"b", "dir"}) {
    auto r = RenameNoReplace(tmp / "a", tmp / taken);
    ASSERT_FALSE(r.has_value()) << taken;
    EXPECT_TRUE(r.error().Is(ErrTargetExists())) << r.error().Message();
  }
  EXPECT_EQ(ReadFile(tmp / "a"), "A");
  EXPECT_EQ(ReadFile(tmp / "b"), "B");

  ASSERT_TRUE(RenameNoReplace(tmp / "a", tmp / "c").has_value());
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_EQ(ReadFile(tmp / "c"), "A");

  // A missing source is an error of its own, not "exists".
  auto missing = RenameNoReplace(tmp / "a", tmp / "d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(ErrTargetExists()));
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
}

}  // namespace
}  // namespace quillpost::platform
