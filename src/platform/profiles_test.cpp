/*
 * Tests account listing against a written password file, with and without a root folder, and
 * against the system database. Tests ReadUserFile with one acceptable file and a set of files it
 * must refuse. The second test builds a link, a FIFO, a folder and an oversized file in a
 * temporary folder, and every one of them is checked against the same 32-byte limit.
 */
#include "src/platform/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserProfiles, ReadsEveryAccountWithAHomeOnceInsideTheRoot) {
  qp_testing::TempDir tmp;
  // The five lines cover a normal home, an empty home field (nohome), and two names sharing uid
  // 1000 and /home/ann, so exactly three accounts are expected.
  qp_testing::WriteFile(tmp / "passwd",
                        "root:x:0:0:root:/root:/bin/bash\n"
                        "nohome:x:5:5:::/usr/sbin/nologin\n"
                        "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n"
                        "ann-again:x:1000:1000:Ann:/home/ann:/bin/sh\n"
                        "bob:x:1001:100:Bob:/home/bob:/bin/zsh\n");
  auto got = UserProfiles({tmp / "passwd", tmp / "root"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // The home /root is joined under the root folder without its leading slash.
  EXPECT_EQ((*got)[0].home, tmp / "root" / "root");
  EXPECT_EQ((*got)[1].name, "ann");
  EXPECT_EQ((*got)[1].home, tmp / "root" / "home/ann");
  EXPECT_EQ((*got)[2].uid, 1001u);
  EXPECT_EQ((*got)[2].gid, 100u);
  EXPECT_EQ((*got)[2].shell, "/bin/zsh");

  // Without a root, homes come back exactly as written in the file.
  auto plain = UserProfiles({tmp / "passwd", {}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[1].home, fs::path("/home/ann"));
  EXPECT_FALSE(UserProfiles({tmp / "missing", {}}).has_value());

  // The system's database knows this process's user.
  auto system = UserProfiles();
  ASSERT_TRUE(system.has_value());
  // Only presence is checked, because the system database differs from machine to machine.
  EXPECT_TRUE(std::any_of(system->begin(), system->end(), [](const UserAccount& a) { return a.uid == ::getuid(); }));
  auto me = LookupUser(::getuid());
  ASSERT_TRUE(me.has_value());
  EXPECT_TRUE(GroupsOf(*me).has_value());
}

TEST(ReadUserFile, ReadsOnlyARegularFileOfItsOwnerWithoutFollowingALink) {
  qp_testing::TempDir tmp;
  const uid_t me = ::getuid();
  qp_testing::WriteFile(tmp / "org", " 12345\n");
  // 33 bytes against a limit of 32 must be refused, while the 7-byte file is within it.
  qp_testing::WriteFile(tmp / "big", std::string(33, '1'));
  qp_testing::WriteFile(tmp / "elsewhere", "99");
  fs::create_symlink(tmp / "elsewhere", tmp / "link");
  // The FIFO has no writer, so a blocking open would hang the test; the call must fail instead.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "folder");

  auto ok = ReadUserFile(tmp / "org", me, 32);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->content, " 12345\n");
  EXPECT_EQ(ok->size, 7u);
  // The file was written moments earlier, so its time should lie within a minute of now.
  EXPECT_LT(std::chrono::abs(ok->modified - sablekit::base::WallTime(std::chrono::system_clock::now())),
            std::chrono::minutes(1));

  struct Case {
    fs::path path;
    uid_t owner;
  };
  // The last case asks for owner me + 1, so a file accepted above is refused by the ownership
  // check alone.
  const Case refused[] = {
      {tmp / "big", me},      // over the limit
      {tmp / "link", me},     // a link, even to a file of the owner
      {tmp / "fifo", me},     // never waited on
      {tmp / "folder", me},   // not a file
      {tmp / "missing", me},  // absent
      {tmp / "org", me + 1},  // another user's
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ReadUserFile(c.path, c.owner, 32).has_value()) << c.path << " " << c.owner;
  }
}

}  // namespace
}  // namespace quillpost::platform
