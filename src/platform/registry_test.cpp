#include "src/platform/registry.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

constexpr const char* kKey = "Software\\Vantorium\\Quillpost2";

TEST(Registry, ReadsWhatWasSetPerHiveIgnoringCase) {
  qp_testing::TempDir tmp;
  Registry reg(tmp / "reg");
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), std::nullopt);  // no hive file yet

  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kKey, "Path", "/opt/quillpost").has_value());
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, kKey, "Path", "/home/u/quillpost").has_value());
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), "/opt/quillpost");
  EXPECT_EQ(reg.GetString(Hive::CurrentUser, kKey, "Path"), "/home/u/quillpost");
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, "software\\VANTORIUM\\quillpost2", "PATH"), "/opt/quillpost");
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), std::nullopt);
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, "Software\\Other", "Path"), std::nullopt);

  // Setting through a differently cased name replaces the value instead of adding a twin.
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, "SOFTWARE\\Vantorium\\Quillpost2", "path", "/srv/q").has_value());
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), "/srv/q");
  EXPECT_EQ(qp_testing::ReadFile(tmp / "reg" / "HKEY_LOCAL_MACHINE.json").find("/opt/quillpost"), std::string::npos);
}

TEST(Registry, MalformedHivesReadAsEmpty) {
  qp_testing::TempDir tmp;
  Registry reg(tmp.path());
  const char* bad[] = {"",
                       "{",
                       "[1,2]",
                       "null",
                       "{\"Software\\\\Vantorium\\\\Quillpost2\": {\"Path\": 7}}",
                       "{\"Software\\\\Vantorium\\\\Quillpost2\": \"Path\"}"};
  for (const char* text : bad) {
    qp_testing::WriteFile(tmp / "HKEY_LOCAL_MACHINE.json", text);
    EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), std::nullopt) << text;
  }
}

TEST(Registry, DefaultRootComesFromTheEnvironment) {
  ::setenv(kRegistryRootVariable, "/tmp/some-root", 1);
  EXPECT_EQ(Registry::Default().Root(), "/tmp/some-root");
  ::unsetenv(kRegistryRootVariable);
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(Registry::Default().Root(), "/x/config/Vantorium/Registry");
}

}  // namespace
}  // namespace quillpost::platform
