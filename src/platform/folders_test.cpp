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

// Whoever may change a folder above the agent's folders may swap them for their own after they
// were checked: every folder up to the root must be this user's or root's, and written to by no
// one else (a sticky folder like /tmp keeps others from renaming what is not theirs).
TEST(CheckFoldersAbove, AcceptsOnlyFoldersThatNoOtherUserMayChange) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    // Makes home/a/b/c (c being the checked folder) in its own way.
    std::function<void(const fs::path& home)> make;
    std::string error;  // "" when accepted
    bool needsRoot = false;
  };
  auto mode = [](const fs::path& p, fs::perms m) { fs::permissions(p, m); };
  const Case cases[] = {
      {"all this user's", [](const fs::path&) {}, ""},
      {"not made yet", [](const fs::path& h) { fs::remove_all(h / "a"); }, ""},
      {"readable by others",
       [&](const fs::path& h) {
         mode(h / "a", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
       },
       ""},
      {"writable by others", [&](const fs::path& h) { mode(h / "a", fs::perms::all); },
       "other users may write to $HOME/a, a folder above it (mode 0777)"},
      {"writable by the group",
       [&](const fs::path& h) { mode(h / "a" / "b", fs::perms::owner_all | fs::perms::group_all); },
       "other users may write to $HOME/a/b, a folder above it (mode 0770)"},
      {"the home folder writable by others", [&](const fs::path& h) { mode(h, fs::perms::all); },
       "other users may write to $HOME, a folder above it (mode 0777)"},
      {"sticky and writable by all", [&](const fs::path& h) { mode(h / "a", fs::perms::all | fs::perms::sticky_bit); },
       ""},
      {"above the home folder, writable by others", [&](const fs::path& h) { mode(h.parent_path(), fs::perms::all); },
       "other users may write to $ABOVE, a folder above it (mode 0777)"},
      {"above the home folder, sticky",
       [&](const fs::path& h) { mode(h.parent_path(), fs::perms::all | fs::perms::sticky_bit); }, ""},
      {"above the home folder, another user's",
       [](const fs::path& h) { ASSERT_EQ(::chown(h.parent_path().c_str(), kNobody, kNobody), 0); },
       "a folder above it belongs to another user: $ABOVE (owned by uid 65534)", true},
      {"a link to a folder of this user",
       [](const fs::path& h) {
         fs::rename(h / "a", h / "real-a");
         fs::create_directory_symlink(h / "real-a", h / "a");
       },
       ""},
      {"a link to a folder others may write to",
       [&](const fs::path& h) {
         fs::rename(h / "a", h / "real-a");
         mode(h / "real-a", fs::perms::all);
         fs::create_directory_symlink(h / "real-a", h / "a");
       },
       "other users may write to $HOME/real-a, a folder above it (mode 0777)"},
      {"another user's", [](const fs::path& h) { ASSERT_EQ(::chown((h / "a").c_str(), kNobody, kNobody), 0); },
       "a folder above it belongs to another user: $HOME/a (owned by uid 65534)", true},
      {"another user's home", [](const fs::path& h) { ASSERT_EQ(::chown(h.c_str(), kNobody, kNobody), 0); },
       "a folder above it belongs to another user: $HOME (owned by uid 65534)", true},
      {"another user's sticky folder",
       [&](const fs::path& h) {
         mode(h / "a", fs::perms::all | fs::perms::sticky_bit);
         ASSERT_EQ(::chown((h / "a").c_str(), kNobody, kNobody), 0);
       },
       "a folder above it belongs to another user: $HOME/a (owned by uid 65534)", true},
      {"another user's link",
       [](const fs::path& h) {
         fs::rename(h / "a", h / "real-a");
         fs::create_directory_symlink(h / "real-a", h / "a");
         ASSERT_EQ(::lchown((h / "a").c_str(), kNobody, kNobody), 0);
       },
       "a folder above it belongs to another user: $HOME/a (owned by uid 65534)", true},
      {"a link to another user's folder",
       [](const fs::path& h) {
         fs::rename(h / "a", h / "real-a");
         ASSERT_EQ(::chown((h / "real-a").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(h / "real-a", h / "a");
       },
       "a folder above it belongs to another user: $HOME/real-a (owned by uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder to another user
    qp_testing::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home / "a" / "b" / "c");
    for (const fs::path& p : {home, home / "a", home / "a" / "b", home / "a" / "b" / "c"}) {
      fs::permissions(p, fs::perms::owner_all);
    }
    c.make(home);
    auto r = CheckFoldersAbove(home / "a" / "b" / "c");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      std::string want = c.error;
      if (auto at = want.find("$HOME"); at != std::string::npos) want.replace(at, 5, home.string());
      if (auto at = want.find("$ABOVE"); at != std::string::npos) want.replace(at, 6, tmp.path().string());
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
    }
  }
}

// The folders above a temporary folder count too, up to the root.
TEST(CheckFoldersAbove, ChecksUpToTheRoot) {
  namespace fs = std::filesystem;
  qp_testing::TempDir tmp;
  fs::create_directories(tmp / "elsewhere" / "c");
  fs::permissions(tmp / "elsewhere", fs::perms::all);
  auto r = CheckFoldersAbove(tmp / "elsewhere" / "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find((tmp / "elsewhere").string() + ", a folder above it"), std::string::npos)
      << r.error().Message();
  fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
  EXPECT_TRUE(CheckFoldersAbove(tmp / "elsewhere" / "c").has_value());
  EXPECT_TRUE(CheckFoldersAbove("/").has_value());
  EXPECT_FALSE(CheckFoldersAbove("relative/c").has_value());
}

}  // namespace
}  // namespace quillpost::platform
