#include "src/platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace quillpost::platform
