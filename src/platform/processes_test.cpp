#include "src/platform/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;

// A /proc tree of made-up processes: what the table reads, and nothing else.
struct FakeProc {
  qp_testing::TempDir tmp;
  fs::path root = tmp / "proc";

  // A process; an empty session writes no "sessionid" (unreadable), an empty image no "exe".
  void Add(int pid, const std::string& image, const std::string& session, const std::string& comm = "",
           const std::string& loginuid = "", const std::string& uid = "") {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    if (!image.empty()) fs::create_symlink(image, dir / "exe");
    if (!session.empty()) qp_testing::WriteFile(dir / "sessionid", session);
    if (!comm.empty()) qp_testing::WriteFile(dir / "comm", comm + "\n");
    if (!loginuid.empty()) qp_testing::WriteFile(dir / "loginuid", loginuid);
    if (!uid.empty()) qp_testing::WriteFile(dir / "status", "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t0\t0\n");
  }
  void Self(int pid) { fs::create_symlink(std::to_string(pid), root / "self"); }
};

TEST(ProcessTable, ReadsNamesSessionsAndUsersOfAProcTree) {
  FakeProc proc;
  proc.Add(100, "/usr/bin/quillpost", "3", "", "1000");
  proc.Add(101, "/opt/q/Quillpost (deleted)", "4294967295", "", "4294967295", "0");
  proc.Add(102, "", "5", "kworker/0:1");
  proc.Add(103, "/usr/lib/wsl/WSL/msrdc.exe", "", "", "", "1001");
  proc.Add(104, "", "2");  // ended while the table was read: neither executable nor name
  fs::create_directories(proc.root / "not-a-pid");
  qp_testing::WriteFile(proc.root / "uptime", "1 2\n");
  proc.Self(100);
  ProcessTable table(proc.root);

  auto snap = table.Snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  std::vector<std::string> got;
  for (const auto& e : *snap) got.push_back(std::to_string(e.pid) + "=" + e.name);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"100=quillpost", "101=Quillpost", "102=kworker/0:1", "103=msrdc.exe"}));

  struct Case {
    int pid;
    std::optional<SessionId> session;
    std::optional<uid_t> user;
  };
  const Case cases[] = {
      {100, 3, 1000},                     // a login session and its login user
      {101, kServicesSession, 0},         // no login: the services session, the real user
      {102, 5, std::nullopt},             // no user to be read
      {103, std::nullopt, 1001},          // session unreadable
      {999, std::nullopt, std::nullopt},  // no such process
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.SessionOf(c.pid), c.session) << c.pid;
    EXPECT_EQ(table.UserOf(c.pid), c.user) << c.pid;
  }
  EXPECT_EQ(table.OwnSession(), SessionId{3});
  EXPECT_EQ(table.ImagePath(101).value_or(""), fs::path("/opt/q/Quillpost"));
  EXPECT_FALSE(table.ImagePath(102).has_value());
  EXPECT_FALSE(ProcessTable(proc.tmp / "missing").Snapshot().has_value());
}

TEST(ProcessTable, SeesThisProcessInTheSystemTable) {
  ProcessTable table;
  auto snap = table.Snapshot();
  ASSERT_TRUE(snap.has_value());
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  auto me = std::find_if(snap->begin(), snap->end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(me, snap->end());
  EXPECT_EQ(me->name, self);
  EXPECT_EQ(table.ImagePath(::getpid()).value_or(""), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(table.SessionOf(::getpid()), table.OwnSession());
  EXPECT_TRUE(table.OwnSession().has_value());
  EXPECT_EQ(table.UserOf(::getpid()).has_value(), true);

  auto env = table.Environment(::getpid());
  ASSERT_TRUE(env.has_value());
  // The table shows the environment the process started with, which the test runner passed on.
  EXPECT_FALSE(env->empty());
}

}  // namespace
}  // namespace quillpost::platform
