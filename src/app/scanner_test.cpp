#include "src/app/scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/scan/fake.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace base = sablekit::base;

TEST(MakeScanner, FolderBackEndOnlyForANonEmptyFolderElseTheSystemsScanners) {
  auto log = sablekit::log::Default();
  auto folder = MakeScanner(Options{.fakeScanner = "/scans"}, log);
  auto* fake = dynamic_cast<scan::Fake*>(folder.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->Dir(), "/scans");
  EXPECT_EQ(fake->Delay(), std::chrono::milliseconds(300));

  // The system's scanners, limited to the scanner library's own test device.
  qp_testing::TempDir sane;
  qp_testing::WriteFile(sane / "dll.conf", "test\n");
  ::setenv("SANE_CONFIG_DIR", sane.path().c_str(), 1);
  auto device = MakeScanner(Options{.fakeScanner = ""}, log);
  EXPECT_EQ(dynamic_cast<scan::Fake*>(device.get()), nullptr);
  auto list = device->List(base::Context::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_FALSE(list->empty());
}

}  // namespace
}  // namespace quillpost::app
