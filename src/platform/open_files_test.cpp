#include "src/platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "src/platform/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

// Raised to the hard limit, with the limit the process started with back for the programs it
// starts (which may be written for the usual 1,024).
TEST(OpenFilesTest, RaisedForTheAgentNotForItsPrograms) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) GTEST_SKIP() << "no usable hard limit";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(OpenFileLimit(), 200u);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(OpenFileLimit(), saved.rlim_max);
  auto again = RaiseOpenFileLimit();  // at the hard limit already
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, saved.rlim_max);

  qp_testing::TempDir dir;
  const std::filesystem::path out = dir / "limit";
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "ulimit -Sn > '" + out.string() + ".tmp' && mv '" + out.string() +
                                                  ".tmp' '" + out.string() + "'"}));
  ASSERT_TRUE(qp_testing::Eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(qp_testing::ReadFile(out), "200\n");
}

}  // namespace
}  // namespace quillpost::platform
