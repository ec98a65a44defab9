#include "src/platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <optional>
#include <string>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

// Sets (or, with nullopt, removes) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, XdgVariablesWinOverHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string wantRoaming;  // "" means an error
    std::string wantLocal;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config", "/x/config"},
      {std::nullopt, "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"relative/dir", "/home/u", "/home/u/.config", "/home/u/.cache"},  // relative XDG paths are ignored
      {std::nullopt, std::nullopt, "", ""},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdg);
    auto roaming = RoamingAppData();
    auto local = LocalAppData();
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " / " + c.home.value_or("(unset)"));
    if (c.wantRoaming.empty()) {
      EXPECT_FALSE(roaming.has_value());
      EXPECT_FALSE(local.has_value());
      continue;
    }
    ASSERT_TRUE(roaming.has_value()) << roaming.error().Message();
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    EXPECT_EQ(roaming->string(), c.wantRoaming);
    EXPECT_EQ(local->string(), c.wantLocal);
  }
}

TEST(Folders, ExeDirIsTheTestProgramsFolder) {
  ASSERT_FALSE(ExePath().empty());
  EXPECT_EQ(ExePath().filename(), "qp_platform_test");
  EXPECT_EQ(ExeDir(), ExePath().parent_path());
}

TEST(MakePrivateDir, MakesOrAcceptsOnlyAFolderOfThisUserThatOthersCannotWrite) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // nothing: the folder does not exist yet
    std::string error;                          // "" when accepted
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"made with its parents", nullptr, ""},
      {"owner only", [](const fs::path& d) { fs::create_directories(d); fs::permissions(d, fs::perms::owner_all); }, ""},
      {"readable by others", [](const fs::path& d) {
         fs::create_directories(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                fs::perms::group_exec | fs::perms::others_exec);
       }, ""},
      {"others may write", [](const fs::path& d) { fs::create_directories(d); fs::permissions(d, fs::perms::all); },
       "other users may write to"},
      {"the group may write", [](const fs::path& d) {
         fs::create_directories(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec);
       }, "other users may write to"},
      {"a link to a folder", [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "real");
         fs::create_directory_symlink(d.parent_path() / "real", d);
       }, "not a folder of this user: "},
      {"a file", [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         qp_testing::WriteFile(d, "x");
       }, "/a/b"},
      {"another user's", [](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       }, "(owned by uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder to another user
    qp_testing::TempDir tmp;
    const fs::path dir = tmp / "a" / "b";
    if (c.make) c.make(dir);
    auto r = MakePrivateDir(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(fs::is_directory(dir));
      if (!c.make) {
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace quillpost::platform
