/*
 * Tests that OwnPrivateFolder makes a 0700 folder whatever the umask and accepts it again, and
 * that it refuses an open folder, a link, a file and a path with no parent; also that
 * UserTempFolder follows TMPDIR.
 */
#include "src/platform/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

TEST(OwnPrivateFolder, MakesAnOwnerOnlyFolderAndRefusesOnesThatCouldBePlanted) {
  qp_testing::TempDir tmp;
  ::umask(0);  // the mode must not depend on it
  auto made = OwnPrivateFolder(tmp / "mine");
  ::umask(022);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(OwnPrivateFolder(tmp / "mine").has_value());  // already there and fine

  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0777));
  // The link points at the good folder, so only not following links makes it fail.
  fs::create_symlink(tmp / "mine", tmp / "link");
  qp_testing::WriteFile(tmp / "file", "");
  for (const char* name : {"open", "link", "file"}) {
    EXPECT_FALSE(OwnPrivateFolder(tmp / name).has_value()) << name;
  }
  EXPECT_FALSE(OwnPrivateFolder(tmp / "no" / "parent").has_value());
}

TEST(UserTempFolder, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(UserTempFolder().value_or(""), fs::path("/var/tmp/x"));
  ::unsetenv("TMPDIR");
  auto own = UserTempFolder();
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  // Without TMPDIR the folder is made under the real /tmp.
  EXPECT_EQ(own->parent_path(), fs::path("/tmp"));
  // A TMPDIR that was unset before stays unset.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillpost::platform
