/*
 * Exercises the installer helpers in a temporary folder. A recorder program is written where the
 * installer is looked up, so the arguments it received can be read back from its argv file. The
 * product database is driven only through its public calls, ending with a file that holds a
 * malformed entry.
 */
#include "src/platform/installer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

// The space in "dl dir" checks that each path reaches the program as one argument; the recorder
// writes one argument per line.
TEST(StartPackageInstall, StartsTheInstallerFromTheSystemFolderWithTheQuietArguments) {
  qp_testing::TempDir tmp;
  fs::path system = tmp / "System32";
  fs::path program = system / std::string(kPackageInstallerProgram);
  qp_testing::WriteRecorder(program);
  fs::path package = tmp / "dl dir" / "Quillpost2.msi";

  ASSERT_TRUE(StartPackageInstall(system, package, tmp / "Quillpost2-update.log").has_value());
  // The installer is started detached, so the test waits for the recorder's file instead of for
  // the process.
  auto argv = qp_testing::WaitForFile(qp_testing::ArgvFile(program));
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv,
            "/i\n" + package.string() + "\n/qn\n/norestart\n/l*v\n" + (tmp / "Quillpost2-update.log").string() + "\n");
}

// No program is written under System32, so starting it has to fail.
TEST(StartPackageInstall, AMissingInstallerIsAnError) {
  qp_testing::TempDir tmp;
  EXPECT_FALSE(StartPackageInstall(tmp / "System32", tmp / "x.msi", tmp / "log").has_value());
}

TEST(ParsePackageInstallArgs, ReadsTheSubsetAndRefusesEverythingElse) {
  // Parsing exactly what PackageInstallArgs builds keeps the two in step.
  auto full = ParsePackageInstallArgs(PackageInstallArgs("/d/Quillpost2.msi", "/t/Quillpost2-update.log"));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->package, fs::path("/d/Quillpost2.msi"));
  EXPECT_EQ(full->log, fs::path("/t/Quillpost2-update.log"));
  EXPECT_TRUE(full->quiet);
  EXPECT_TRUE(full->no_restart);

  // Options match without case, and the absent /l*v and /norestart leave an empty log and a false
  // flag.
  auto upper = ParsePackageInstallArgs({"/I", "p.msi", "/QN"});
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->package, fs::path("p.msi"));
  EXPECT_TRUE(upper->log.empty());
  EXPECT_FALSE(upper->no_restart);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each refusal is checked by its exact message, including the option spelled as given and the
  // quoted unsupported argument.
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
  // The variable is saved and restored so that later tests see the environment unchanged.
  const char* old = std::getenv("QUILLPOST_SYSTEM_ROOT");
  std::string saved = old ? old : "";
  ::setenv("QUILLPOST_SYSTEM_ROOT", "/opt/sys", 1);
  EXPECT_EQ(SystemProgramsDir(), fs::path("/opt/sys/System32"));
  ::unsetenv("QUILLPOST_SYSTEM_ROOT");
  // With the variable unset the fixed default folder is used, and the test only checks that it is
  // not empty.
  EXPECT_FALSE(SystemProgramsDir().empty());
  if (old) ::setenv("QUILLPOST_SYSTEM_ROOT", saved.c_str(), 1);
}

TEST(InstallerResult, TravelsThroughAnExitStatusBothWays) {
  for (unsigned r : {kInstallSuccess, kInstallFailure, kInstallUnknownProduct, kInstallAlreadyRunning,
                     kInstallRebootInitiated, kInstallRebootRequired}) {
    // Every result in the table must fit an 8-bit status and map back to itself.
    int status = InstallerExitStatus(r);
    EXPECT_GE(status, 0);
    EXPECT_LE(status, 255);
    EXPECT_EQ(InstallerResult(status), r) << r;
  }
  EXPECT_EQ(InstallerResult(77), 77u);  // any other status stands for itself
  // Status 1 is the table's status for kInstallFailure (1603).
  EXPECT_EQ(InstallerResult(1), kInstallFailure);
}

TEST(InstallerDatabase, EnumeratesByContextAndAnswersWithTheInstallersCodes) {
  qp_testing::TempDir tmp;
  InstallerDatabase db(tmp / "inst" / "products.json");
  // The database file does not exist yet, which reads as an empty list.
  EXPECT_EQ(db.EnumProducts(0, 3).result, kInstallNoMoreItems);  // no database yet: nothing installed

  // 200 characters, more than the 129-character buffer used below, so that kInstallMoreData is
  // reached.
  const std::string longVersion(200, '9');
  ASSERT_TRUE(
      db.Add({"{AAAA}", kContextUserUnmanaged, {{"ProductName", "Quillpost"}, {"VersionString", "1.0"}}}).has_value());
  ASSERT_TRUE(db.Add({"{BBBB}", kContextMachine, {{"ProductName", "Machine"}}}).has_value());
  ASSERT_TRUE(db.Add({"{CCCC}", kContextUserManaged, {{"VersionString", longVersion}}}).has_value());

  // The mask is 3, the two user contexts, so {BBBB} in the machine context is skipped.
  auto first = db.EnumProducts(0, kContextUserManaged | kContextUserUnmanaged);
  EXPECT_EQ(first.result, kInstallSuccess);
  EXPECT_EQ(first.code, "{AAAA}");
  EXPECT_EQ(first.context, kContextUserUnmanaged);
  auto second = db.EnumProducts(1, kContextUserManaged | kContextUserUnmanaged);
  EXPECT_EQ(second.code, "{CCCC}");  // the machine's product is outside the mask
  EXPECT_EQ(db.EnumProducts(2, kContextUserManaged | kContextUserUnmanaged).result, kInstallNoMoreItems);
  EXPECT_EQ(db.EnumProducts(1, kContextMachine).result, kInstallNoMoreItems);

  struct Case {
    std::string code;
    unsigned context;
    std::string property;
    std::size_t capacity;
    unsigned result;
    std::string value;
    std::size_t length;
  };
  // The capacities sit around the terminator: 9 characters need 10 and 200 need 201, so 202
  // succeeds and 129 does not.
  const Case cases[] = {
      {"{AAAA}", kContextUserUnmanaged, "ProductName", 129, kInstallSuccess, "Quillpost", 9},
      {"{aaaa}", kContextUserUnmanaged, "ProductName", 10, kInstallSuccess, "Quillpost", 9},  // codes ignore case
      {"{AAAA}", kContextUserUnmanaged, "ProductName", 9, kInstallMoreData, "", 9},  // no room for the terminator
      {"{CCCC}", kContextUserManaged, "VersionString", 129, kInstallMoreData, "", 200},
      {"{CCCC}", kContextUserManaged, "VersionString", 202, kInstallSuccess, longVersion, 200},
      {"{AAAA}", kContextUserUnmanaged, "Publisher", 129, kInstallUnknownProperty, "", 0},
      {"{AAAA}", kContextUserManaged, "ProductName", 129, kInstallUnknownProduct, "", 0},  // other context
      {"{DDDD}", kContextUserUnmanaged, "ProductName", 129, kInstallUnknownProduct, "", 0},
  };
  for (const auto& c : cases) {
    auto got = db.ProductInfo(c.code, c.context, c.property, c.capacity);
    EXPECT_EQ(got.result, c.result) << c.code << " " << c.property << " " << c.capacity;
    EXPECT_EQ(got.value, c.value) << c.code << " " << c.property;
    EXPECT_EQ(got.length, c.length) << c.code << " " << c.property;
  }

  // Remove ignores case, and a second removal finds nothing.
  EXPECT_EQ(db.Remove("{aaaa}").value_or(0), kInstallSuccess);
  EXPECT_EQ(db.Remove("{AAAA}").value_or(0), kInstallUnknownProduct);
  // With {AAAA} gone and {BBBB} outside mask 3, {CCCC} is now the first product.
  EXPECT_EQ(db.EnumProducts(0, 3).code, "{CCCC}");

  // A product whose code is a number and which has no context makes the file unreadable for every
  // call.
  qp_testing::WriteFile(db.File(), "{\"products\": [{\"code\": 1}]}");
  EXPECT_EQ(db.EnumProducts(0, 3).result, kInstallBadConfiguration);
  EXPECT_EQ(db.ProductInfo("{CCCC}", kContextUserManaged, "VersionString", 500).result, kInstallBadConfiguration);
  EXPECT_FALSE(db.Add({"{EEEE}", kContextUserManaged, {}}).has_value());  // a damaged database is not overwritten
}

}  // namespace
}  // namespace quillpost::platform
