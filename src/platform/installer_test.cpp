#include "src/platform/installer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

TEST(StartPackageInstall, StartsTheInstallerFromTheSystemFolderWithTheQuietArguments) {
  qp_testing::TempDir tmp;
  fs::path system = tmp / "System32";
  fs::path program = system / std::string(kPackageInstallerProgram);
  qp_testing::WriteRecorder(program);
  fs::path package = tmp / "dl dir" / "Quillpost2.msi";

  ASSERT_TRUE(StartPackageInstall(system, package, tmp / "Quillpost2-update.log").has_value());
  auto argv = qp_testing::WaitForFile(qp_testing::ArgvFile(program));
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv,
            "/i\n" + package.string() + "\n/qn\n/norestart\n/l*v\n" + (tmp / "Quillpost2-update.log").string() + "\n");
}

TEST(StartPackageInstall, AMissingInstallerIsAnError) {
  qp_testing::TempDir tmp;
  EXPECT_FALSE(StartPackageInstall(tmp / "System32", tmp / "x.msi", tmp / "log").has_value());
}

TEST(ParsePackageInstallArgs, ReadsTheSubsetAndRefusesEverythingElse) {
  auto full = ParsePackageInstallArgs(PackageInstallArgs("/d/Quillpost2.msi", "/t/Quillpost2-update.log"));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->package, fs::path("/d/Quillpost2.msi"));
  EXPECT_EQ(full->log, fs::path("/t/Quillpost2-update.log"));
  EXPECT_TRUE(full->quiet);
  EXPECT_TRUE(full->no_restart);

  auto upper = ParsePackageInstallArgs({"/I", "p.msi", "/QN"});
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->package, fs::path("p.msi"));
  EXPECT_TRUE(upper->log.empty());
  EXPECT_FALSE(upper->no_restart);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{}, "no package given (/i)"},
      {{"/qn"}, "no package given (/i)"},
      {{"/i"}, "/i needs a path"},
      {{"/i", ""}, "/i needs a path"},
      {{"/i", "a.msi", "/l*v"}, "/l*v needs a path"},
      {{"/i", "a.msi", "/i", "b.msi"}, "/i given twice"},
      {{"/x", "a.msi"}, "unsupported argument \"/x\""},
      {{"/i", "a.msi", "REBOOT=Force"}, "unsupported argument \"REBOOT=Force\""},
  };
  for (const auto& c : refused) {
    auto got = ParsePackageInstallArgs(c.args);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(SystemProgramsDir, FollowsTheConfiguredSystemRoot) {
  const char* old = std::getenv("QUILLPOST_SYSTEM_ROOT");
  std::string saved = old ? old : "";
  ::setenv("QUILLPOST_SYSTEM_ROOT", "/opt/sys", 1);
  EXPECT_EQ(SystemProgramsDir(), fs::path("/opt/sys/System32"));
  ::unsetenv("QUILLPOST_SYSTEM_ROOT");
  EXPECT_FALSE(SystemProgramsDir().empty());
  if (old) ::setenv("QUILLPOST_SYSTEM_ROOT", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillpost::platform
