/*
 * Checks session lookup, the built environment and a real start against a fake /proc tree, so no
 * real login session is needed. The start test runs only as root and targets the account named
 * nobody, which forces the user switch.
 */
#include "src/platform/session_start.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

// A /proc tree with one process of `uid` in session 7, whose environment has a desktop.
fs::path procWithSession(const qp_testing::TempDir& tmp, uid_t uid) {
  fs::path dir = tmp / "proc" / "4242";
  qp_testing::WriteFile(dir / "sessionid", "7");
  qp_testing::WriteFile(dir / "loginuid", std::to_string(uid));
  qp_testing::WriteFile(dir / "comm", "desktop\n");
  // The explicit length of 53 keeps the embedded NULs that separate the four entries; without it
  // the string would end after DISPLAY=:3.
  qp_testing::WriteFile(dir / "environ", std::string("DISPLAY=:3\0HOME=/elsewhere\0SECRET=x\0LANG=de_DE.UTF-8\0", 53));
  // A second process, in session 8 and owned by root, gives the session lookup something to skip.
  fs::path other = tmp / "proc" / "4343";
  qp_testing::WriteFile(other / "sessionid", "8");
  qp_testing::WriteFile(other / "loginuid", "0");
  qp_testing::WriteFile(other / "comm", "other\n");
  return tmp / "proc";
}

TEST(SessionStart, FindsTheSessionsUserAndBuildsTheirEnvironment) {
  qp_testing::TempDir tmp;
  ProcessTable table(procWithSession(tmp, ::getuid()));
  auto user = SessionUser(table, 7);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->uid, ::getuid());
  // Session 9 has no process at all, so it fails just as the services session does.
  EXPECT_FALSE(SessionUser(table, 9).has_value());
  EXPECT_FALSE(SessionUser(table, kServicesSession).has_value());

  auto env = SessionEnvironment(*user, table, 7);
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("HOME=" + user->home.string()));
  EXPECT_TRUE(has("USER=" + user->name));
  EXPECT_TRUE(has("DISPLAY=:3"));
  EXPECT_TRUE(has("LANG=de_DE.UTF-8"));
  // HOME comes from the account, not from the session's process, and keys outside the desktop
  // list, such as SECRET, are dropped.
  EXPECT_FALSE(has("HOME=/elsewhere"));
  EXPECT_FALSE(has("SECRET=x"));
}

TEST(SessionStart, StartsTheProgramAsTheSessionsUserInTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program for another user needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  qp_testing::TempDir tmp;
  // nobody must be able to enter the temporary folder and to write into out.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::path out = tmp / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms(0777));
  fs::path program = tmp / "agent";
  // Writing a temporary file and then renaming it means WaitForFile never sees half the output;
  // the relative out path also proves the working folder.
  qp_testing::WriteFile(program,
                        "#!/bin/sh\n(id -u; pwd; echo \"$DISPLAY\") > out/seen.tmp && mv out/seen.tmp out/seen\n");
  fs::permissions(program, fs::perms(0755));
  ProcessTable table(procWithSession(tmp, nobody->pw_uid));

  ASSERT_TRUE(StartInSession(table, 7, program, tmp.path()).has_value());
  auto seen = qp_testing::WaitForFile(out / "seen");
  ASSERT_TRUE(seen.has_value());
  // Three lines: the session user's uid, the working folder, and the DISPLAY borrowed from the
  // fake process.
  EXPECT_EQ(*seen, std::to_string(nobody->pw_uid) + "\n" + tmp.path().string() + "\n:3\n");
  EXPECT_FALSE(StartInSession(table, 9, program, tmp.path()).has_value());
}

}  // namespace
}  // namespace quillpost::platform
