#include "src/app/scanner.h"

#include <gtest/gtest.h>

#include "src/scan/fake.h"

namespace quillpost::app {
namespace {

namespace base = sablekit::base;

TEST(MakeScanner, FolderBackEndOnlyForANonEmptyFolder) {
  auto folder = MakeScanner(Options{.fakeScanner = "/scans"});
  auto* fake = dynamic_cast<scan::Fake*>(folder.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->Dir(), "/scans");
  EXPECT_EQ(fake->Delay(), std::chrono::milliseconds(300));

  auto device = MakeScanner(Options{.fakeScanner = ""});
  EXPECT_EQ(dynamic_cast<scan::Fake*>(device.get()), nullptr);
  auto ctx = base::Context::Background();
  auto list = device->List(ctx);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(scan::NotSupported()));
  EXPECT_TRUE(device->Scan(ctx, "x", {}, [](const scan::Page&) {}).error().Is(scan::NotSupported()));
  EXPECT_TRUE(device->Props(ctx, "x").error().Is(scan::NotSupported()));
  EXPECT_TRUE(device->Stop("x").error().Is(scan::NotSupported()));
}

}  // namespace
}  // namespace quillpost::app
