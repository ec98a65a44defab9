/*
 * Tests Registry on hive files in temporary folders: values read back per hive regardless of case,
 * malformed files reading as empty, where Default puts each hive depending on environment
 * variables, and the file modes and ownership checks of the machine hive. One test changes
 * environment variables of the whole process and unsets the root variable again at its end.
 */
#include "src/platform/registry.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "Software\\Vantorium\\Quillpost2";

TEST(Registry, ReadsWhatWasSetPerHiveIgnoringCase) {
  qp_testing::TempDir tmp;
  Registry reg(tmp / "reg");
  // No file exists yet, so ReadHive gives nullopt and the lookup misses rather than failing.
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), std::nullopt);  // no hive file yet

  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kKey, "Path", "/opt/quillpost").has_value());
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, kKey, "Path", "/home/u/quillpost").has_value());
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), "/opt/quillpost");
  EXPECT_EQ(reg.GetString(Hive::CurrentUser, kKey, "Path"), "/home/u/quillpost");
  // Both the key name and the value name differ in case from the stored ones.
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, "software\\VANTORIUM\\quillpost2", "PATH"), "/opt/quillpost");
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), std::nullopt);
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, "Software\\Other", "Path"), std::nullopt);

  // Setting through a differently cased name replaces the value instead of adding a twin.
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, "SOFTWARE\\Vantorium\\Quillpost2", "path", "/srv/q").has_value());
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), "/srv/q");
  // The old value no longer appears in the file, so the differently cased write replaced the
  // member rather than adding one beside it.
  EXPECT_EQ(qp_testing::ReadFile(tmp / "reg" / "HKEY_LOCAL_MACHINE.json").find("/opt/quillpost"), std::string::npos);
}

TEST(Registry, MalformedHivesReadAsEmpty) {
  qp_testing::TempDir tmp;
  Registry reg(tmp.path());
  // Each text fails at a different step: the empty text and "{" do not parse, an array and null
  // are not objects, 7 is not a string, and a string where the key's object should be has no
  // members.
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

TEST(Registry, TheMachineHiveIsOneForEveryUserUnlessAStandInRootIsNamed) {
  ::unsetenv(kRegistryRootVariable);
  ::setenv("XDG_CONFIG_HOME", "/home/ann/.config", 1);
  // The expected paths show the user hive following XDG_CONFIG_HOME while the machine hive stays
  // in one place for both users.
  Registry ann = Registry::Default();
  ::setenv("XDG_CONFIG_HOME", "/home/bob/.config", 1);
  Registry bob = Registry::Default();
  EXPECT_EQ(ann.HiveFile(Hive::LocalMachine), fs::path(kMachineRegistryRoot) / "HKEY_LOCAL_MACHINE.json");
  EXPECT_EQ(bob.HiveFile(Hive::LocalMachine), ann.HiveFile(Hive::LocalMachine));
  EXPECT_EQ(ann.HiveFile(Hive::CurrentUser), "/home/ann/.config/Vantorium/Registry/HKEY_CURRENT_USER.json");
  EXPECT_EQ(bob.HiveFile(Hive::CurrentUser), "/home/bob/.config/Vantorium/Registry/HKEY_CURRENT_USER.json");

  ::setenv(kRegistryRootVariable, "/tmp/some-root", 1);
  // With the root variable set, both hive files share that folder, the machine hive included.
  EXPECT_EQ(Registry::Default().HiveFile(Hive::LocalMachine), "/tmp/some-root/HKEY_LOCAL_MACHINE.json");
  EXPECT_EQ(Registry::Default().HiveFile(Hive::CurrentUser), "/tmp/some-root/HKEY_CURRENT_USER.json");
  ::unsetenv(kRegistryRootVariable);
}

TEST(Registry, TheMachineHiveIsReadableByAllAndTrustedOnlyWhenNobodyElseCanChangeIt) {
  qp_testing::TempDir tmp;
  Registry reg(tmp / "machine", tmp / "user");
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kKey, "AutoUpdate", "1").has_value());
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, kKey, "Path", "/home/u/q").has_value());
  // The modes are compared exactly, for the folders and the files that the two writes created.
  EXPECT_EQ(fs::status(tmp / "machine").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(reg.HiveFile(Hive::LocalMachine)).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(tmp / "user").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(reg.HiveFile(Hive::CurrentUser)).permissions(), fs::perms(0600));

  // A machine hive that others could have written is not believed; a user's hive is that user's.
  fs::permissions(reg.HiveFile(Hive::LocalMachine), fs::perms(0666));
  // 0666 lets others write the file, so ReadHive refuses it and the value reads as missing.
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), std::nullopt);
  fs::permissions(reg.HiveFile(Hive::LocalMachine), fs::perms(0644));
  // A folder that others can write is refused, even though the file itself is back to 0644.
  fs::permissions(tmp / "machine", fs::perms(0777));
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), std::nullopt);
  fs::permissions(tmp / "machine", fs::perms(0755));
  // With both modes restored, the same file is read again, so the refusals above came from the
  // modes alone.
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), "1");
}

}  // namespace
}  // namespace quillpost::platform
