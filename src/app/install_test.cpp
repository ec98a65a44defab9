/*
 * Tests reading the installation folder from a registry kept under a temporary folder, the scope
 * table, and the hand-over to a machine-wide copy, using a recorder program that writes what it
 * was given to a file.
 */
#include "src/app/install.h"

#include <gtest/gtest.h>

#include "testing/agentrun/agent_run.h"
#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;

TEST(Install, InstalledDirIsTheNormalisedPathValue) {
  qp_testing::TempDir tmp;
  Registry reg(tmp.path());
  // With no value set, the path is empty.
  EXPECT_EQ(InstalledDir(reg, Hive::LocalMachine), fs::path());
  ASSERT_TRUE(reg.SetString(Hive::LocalMachine, kInstallKey, "Path", "/opt/./quillpost/").has_value());
  // An empty value is treated like an absent one.
  ASSERT_TRUE(reg.SetString(Hive::CurrentUser, kInstallKey, "Path", "").has_value());
  EXPECT_EQ(InstalledDir(reg, Hive::LocalMachine), fs::path("/opt/quillpost"));
  EXPECT_EQ(InstalledDir(reg, Hive::CurrentUser), fs::path());
}

TEST(Install, ScopeTable) {
  struct Case {
    const char* exe;
    const char* machine;
    const char* user;
    const char* want;
  };
  // Case and a trailing slash are ignored, and when both folders match, "machine" wins because it
  // is compared first.
  const Case cases[] = {
      {"/opt/quillpost", "/opt/quillpost", "/home/u/q", "machine"},
      {"/OPT/Quillpost", "/opt/quillpost/", "", "machine"},
      {"/home/u/q", "/opt/quillpost", "/home/u/q", "user"},
      {"/opt/quillpost", "/opt/quillpost", "/opt/quillpost", "machine"},
      {"/tmp/build", "/opt/quillpost", "/home/u/q", ""},
      {"/tmp/build", "", "", ""},
      {"", "", "", ""},  // an unknown executable folder matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(InstallScope(c.exe, c.machine, c.user), c.want) << c.exe;
}

TEST(Install, PerUserCopyHandsOverToTheMachineCopyWithItsLinks) {
  qp_testing::TempDir tmp;
  fs::path machine = tmp / "machine";
  fs::path program = machine / "quillpost";
  // The recorder stands in for the machine-wide agent program at the path DeferToMachineInstall
  // builds.
  qp_testing::WriteHandOverRecorder(program);

  HandOverOutcome got = DeferToMachineInstall("user", machine, {"quillpost://pair?code=AB12", "-second"});
  EXPECT_TRUE(got.handedOver);
  EXPECT_FALSE(got.startError.has_value());
  // In its environment, not its command line; none taken for an option.
  EXPECT_EQ(qp_testing::WaitForFile(qp_testing::ArgvFile(program)), "handed=2:--26:quillpost://pair?code=AB127:-second\n");
}

TEST(Install, EveryOtherCaseCarriesOn) {
  qp_testing::TempDir tmp;
  fs::path machine = tmp / "machine";
  fs::path program = machine / "quillpost";
  qp_testing::WriteRecorder(program);

  EXPECT_FALSE(DeferToMachineInstall("machine", machine, {}).handedOver);
  EXPECT_FALSE(DeferToMachineInstall("", machine, {}).handedOver);
  EXPECT_FALSE(DeferToMachineInstall("user", "", {}).handedOver);
  // No program exists under that folder, so nothing starts.
  EXPECT_FALSE(DeferToMachineInstall("user", tmp / "elsewhere", {}).handedOver);
  // No recorder ran, so none of these calls started a program.
  EXPECT_FALSE(fs::exists(qp_testing::ArgvFile(program)));

  // A program that is there but cannot be started: carry on, and say why.
  fs::permissions(program, fs::perms(0644));
  // Without the execute bit the start fails; the error names the program.
  HandOverOutcome got = DeferToMachineInstall("user", machine, {});
  EXPECT_FALSE(got.handedOver);
  ASSERT_TRUE(got.startError.has_value());
  EXPECT_NE(got.startError->Message().find(program.string()), std::string::npos);
}

}  // namespace
}  // namespace quillpost::app
