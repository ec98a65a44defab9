/*
 * Checks that each piece comes back in any order, including an empty piece, NUL bytes and one of
 * about 300 KB. It also checks that an index past the end fails and that nothing is left in
 * TMPDIR, which points at the test's own empty directory and is restored afterwards.
 */
#include "src/watch/spool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/temp_dir.h"

namespace quillpost::watch {
namespace {

TEST(WatchSpool, GivesBackEachPieceInAnyOrderAndLeavesNoFile) {
  qp_testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    auto spool = Spool::Open();
    ASSERT_TRUE(spool) << spool.error().Message();
    const std::vector<std::string> pieces = {"first", "", std::string(300'000, 'x') + "end", std::string("\0\1", 2)};
    for (const auto& p : pieces) ASSERT_TRUE(spool->Add(p));
    EXPECT_EQ(spool->Size(), pieces.size());
    for (std::size_t i : {2u, 0u, 3u, 1u, 2u}) EXPECT_EQ(spool->Get(i).value(), pieces[i]) << i;
    EXPECT_FALSE(spool->Get(4));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the spool has no name";
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace quillpost::watch
