/*
 * Tests DeleteValue, DeleteKey and KeyExists on a registry whose two hives share one temporary
 * folder, first with no hive files and then after SetString has written them. Key and value names
 * are passed in different case from the stored ones, to show that matching ignores case.
 */
#include "src/platform/registry_keys.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

constexpr const char* kKey = "Software\\Vantorium\\Quillpost2";
constexpr const char* kAddIn = "Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\VMLX";

TEST(RegistryKeys, DeletesValuesAndKeysWithTheirSubkeys) {
  qp_testing::TempDir tmp;
  Registry reg(tmp / "reg");
  EXPECT_FALSE(KeyExists(reg, Hive::CurrentUser, kAddIn));
  // With no hive file, the deletions report success and write nothing.
  EXPECT_TRUE(DeleteValue(reg, Hive::LocalMachine, kKey, "AutoUpdate").has_value());  // nothing there yet
  EXPECT_TRUE(DeleteKey(reg, Hive::CurrentUser, kAddIn).has_value());

  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kKey, "Path", "/opt/q").has_value());
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kKey, "AutoUpdate", "1").has_value());
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, kAddIn, "Name", "/x/addin.so").has_value());
  // Subkeys are separate top-level members named by the parent's full name, a backslash and more.
  // The key with a trailing X shares the prefix but has no backslash after it.
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, std::string(kAddIn) + "\\Sub", "A", "b").has_value());
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, std::string(kAddIn) + "X", "Name", "other").has_value());

  // The key and value names differ in case from what SetString stored, yet the value is removed
  // and its sibling Path is kept.
  ASSERT_TRUE(DeleteValue(reg, Hive::LocalMachine, "SOFTWARE\\vantorium\\Quillpost2", "autoupdate").has_value());
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "AutoUpdate"), std::nullopt);
  EXPECT_EQ(reg.GetString(Hive::LocalMachine, kKey, "Path"), "/opt/q");

  EXPECT_TRUE(KeyExists(reg, Hive::CurrentUser, "software\\microsoft\\terminal server client\\default\\addins\\vmlx"));
  // This removes the key and its "\Sub" member, but leaves the X key, whose next character is not
  // a backslash.
  ASSERT_TRUE(DeleteKey(reg, Hive::CurrentUser, kAddIn).has_value());
  EXPECT_FALSE(KeyExists(reg, Hive::CurrentUser, kAddIn));
  EXPECT_FALSE(KeyExists(reg, Hive::CurrentUser, std::string(kAddIn) + "\\Sub"));
  // A key whose name merely starts the same is another key.
  EXPECT_EQ(reg.GetString(Hive::CurrentUser, std::string(kAddIn) + "X", "Name"), "other");
}

}  // namespace
}  // namespace quillpost::platform
