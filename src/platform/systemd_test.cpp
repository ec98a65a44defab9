/*
 * Checks ExecLine's quoting and refusals case by case. It also drives Systemd against a temporary
 * root: unit writing, enabling a timer twice, name checks and removal. The last test runs a shell
 * script placed as the control program.
 */
#include "src/platform/systemd.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;
namespace base = sablekit::base;

TEST(ExecLine, QuotesEveryWordSoSystemdTakesItLiterally) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // "" when refused
  };
  const Case cases[] = {
      {{"/opt/q/quillpost", "--machine-update"}, "\"/opt/q/quillpost\" \"--machine-update\""},
      {{"/opt/my q/quillpost"}, "\"/opt/my q/quillpost\""},
      {{"/opt/100%/$HOME", "100%/$HOME"}, "\"/opt/100%%/$HOME\" \"100%%/$$HOME\""},
      {{"/opt/q;rm -rf /", "a\"b\\c"}, "\"/opt/q;rm -rf /\" \"a\\\"b\\\\c\""},
      {{"/opt/a\"b"}, ""},
      {{"/opt/a'b"}, ""},
      {{"/opt/a\\b"}, ""},
      {{"/opt/line\nbreak"}, ""},
      {{"/opt/tab\there"}, ""},
  };
  for (const auto& c : cases) {
    auto got = ExecLine(c.words);
    // A refused line is mapped to "" so one comparison covers both outcomes; the first word
    // identifies the failing case.
    EXPECT_EQ(got ? *got : "", c.want) << c.words[0];
  }
}

TEST(Systemd, UnitsAreWrittenEnabledAndRemovedUnderItsRoot) {
  qp_testing::TempDir tmp;
  Systemd systemd(tmp.path());
  // The fresh root has no run/systemd/system folder, so the machine reads as not running.
  EXPECT_FALSE(systemd.Running());
  ASSERT_TRUE(systemd.WriteUnit("a.service", "[Service]\n"));
  ASSERT_TRUE(systemd.WriteUnit("a.timer", "[Timer]\n"));
  ASSERT_TRUE(systemd.EnableTimer("a.timer"));
  ASSERT_TRUE(systemd.EnableTimer("a.timer"));  // twice is once
  fs::path units = tmp / "etc/systemd/system";
  EXPECT_EQ(qp_testing::ReadFile(units / "a.service"), "[Service]\n");
  // These are the 0755 and 0644 modes that WriteUnit and EnableTimer create the unit folder and
  // unit file with.
  EXPECT_EQ(fs::status(units).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(units / "a.timer").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::read_symlink(units / "timers.target.wants/a.timer"), "../a.timer");
  EXPECT_FALSE(systemd.WriteUnit("../a.service", "x"));
  EXPECT_FALSE(systemd.EnableTimer(".."));

  // b.service is written without WriteUnit and left out of the removal list, so it must survive.
  // missing.timer shows that an absent unit is no error.
  qp_testing::WriteFile(units / "b.service", "[Service]\n");
  ASSERT_TRUE(systemd.RemoveUnits({"a.timer", "a.service", "missing.timer"}));
  EXPECT_FALSE(fs::exists(units / "a.service"));
  EXPECT_FALSE(fs::exists(units / "a.timer"));
  EXPECT_FALSE(fs::is_symlink(units / "timers.target.wants/a.timer"));
  EXPECT_TRUE(fs::exists(units / "b.service"));
}

TEST(Systemd, TheControlProgramRunsWithItsArgumentsAndItsFailureIsNamed) {
  qp_testing::TempDir tmp;
  Systemd systemd(tmp.path());
  fs::create_directories(systemd.RunningMark());
  EXPECT_TRUE(systemd.Running());
  // The script appends its arguments to "<program>.calls". Its final test fails, making the exit
  // status 1, only when the first argument is "start".
  qp_testing::WriteFile(systemd.ControlProgram(), "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n[ \"$1\" != start ]\n");
  fs::permissions(systemd.ControlProgram(), fs::perms(0755));
  auto ctx = base::Context::Background();
  EXPECT_TRUE(systemd.Control(ctx, {"daemon-reload"}));
  auto failed = systemd.Control(ctx, {"start", "a.timer"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "systemctl start a.timer: exit status 1");
  EXPECT_EQ(qp_testing::ReadFile(systemd.ControlProgram().string() + ".calls"), "daemon-reload\nstart a.timer\n");
}

}  // namespace
}  // namespace quillpost::platform
