/*
 * Tests for finding and removing the user's earlier agent editions, run against a fake machine
 * built in a temporary folder. SetUp fills a `Platform` with a JSON installer database, a
 * proc-style process table, a registry folder and a temp folder. It also installs a shell script
 * named msiexec that logs its arguments and exits with a chosen code, and a `Terminate` that only
 * records pids. The tests drive `Installed`, `Remove` and `detail::RemoveStaleAddIn`, then check
 * the calls, pids, files and registry keys that remain.
 */
#include "src/legacy/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/platform/registry_keys.h"
#include "testing/support/temp_dir.h"

namespace quillpost::legacy {
namespace {

namespace fs = std::filesystem;
namespace base = sablekit::base;

// The current user's add-in key whose `Name` value `RemoveStaleAddIn` checks; it should survive
// only a failed removal or a `Name` that points at an existing file.
constexpr const char* kAddIn = "Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\VMLX";

// The user's machine: an installer database, a process table of made-up processes (this process
// is 100, in session 2), the user's registry and temporary folder, and an uninstaller that notes
// each call and exits with the result it is told.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "proc");
    process(100, "/opt/quillpost2/quillpost", "2");
    // `self` points at pid 100, so the code under test reads session 2 as its own and judges every
    // other process by that.
    fs::create_symlink("100", tmp_ / "proc" / "self");
    fs::path msiexec = tmp_ / "System32" / "msiexec";
    // The script appends one line of arguments per run to msiexec.calls and exits with the number
    // in msiexec.code, so `calls()` shows the runs in order and `result()` sets the next outcome.
    qp_testing::WriteFile(msiexec, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\nexit $(cat \"$0.code\")\n");
    fs::permissions(msiexec, fs::perms(0755));
    // Success by default, so `Remove` succeeds unless a test writes another code first.
    result(platform::kInstallSuccess);
    fs::create_directories(tmp_ / "temp");

    platform_.Installer = platform::InstallerDatabase(tmp_ / "products.json");
    platform_.Processes = platform::ProcessTable(tmp_ / "proc");
    platform_.Registry = platform::Registry(tmp_ / "registry");
    platform_.SystemDir = tmp_ / "System32";
    platform_.TempDir = tmp_ / "temp";
    // Terminate never fails and signals nothing; the tests compare the recorded pids instead.
    platform_.Terminate = [this](int pid) {
      terminated_.push_back(pid);
      return base::Result<void>();
    };
  }

  void process(int pid, const std::string& image, const std::string& session) {
    fs::path dir = tmp_ / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    // The link target need not exist; only its path is read as the process image.
    fs::create_symlink(image, dir / "exe");
    qp_testing::WriteFile(dir / "sessionid", session);
  }
  void result(unsigned code) {
    // The code is passed through `InstallerExitStatus` before it is written, and the script exits
    // with that value.
    qp_testing::WriteFile(tmp_ / "System32" / "msiexec.code", std::to_string(platform::InstallerExitStatus(code)));
  }
  void install(const std::string& code, const std::string& name, const std::string& publisher,
               const std::string& version, unsigned context = platform::kContextUserUnmanaged) {
    std::map<std::string, std::string> props = {{"ProductName", name}, {"VersionString", version}};
    // An empty publisher leaves the property out entirely, which the no-publisher case relies on.
    if (!publisher.empty()) props["Publisher"] = publisher;
    ASSERT_TRUE(platform_.Installer.Add({code, context, props}).has_value());
  }
  std::string calls() const { return qp_testing::ReadFile(tmp_ / "System32" / "msiexec.calls"); }
  std::string logPath(const std::string& name, const std::string& version) const {
    return (tmp_ / "temp" / ("Quillpost2-remove-" + name + "-" + version + ".log")).string();
  }
  // The background context never cancels, so only the uninstaller's exit ends the call.
  base::Result<void> remove(const Product& p) { return Remove(base::Context::Background(), p, platform_); }

  qp_testing::TempDir tmp_;
  Platform platform_;
  std::vector<int> terminated_;
};

TEST_F(LegacyTest, FindsOnlyTheMakersTwoEarlierAgentsOfTheUser) {
  // This version is 302 characters long.
  const std::string longVersion = "1." + std::string(300, '2');
  install("{AAAA-1}", "Quillpost", "Vantorium", "1.4.2");
  install("{BBBB-2}", "WebQuillpost", "Vantorium", longVersion, platform::kContextUserManaged);
  install("{CCCC-3}", "Quillpost", "Someone Else", "9.0");                             // same name, other maker
  install("{DDDD-4}", "quillpost", "Vantorium", "1.0");                                // names are exact
  install("{EEEE-5}", "WebQuillpost", "", "1.0");                                      // no publisher
  install("{FFFF-6}", "WebQuillpost", "Vantorium", "3.0", platform::kContextMachine);  // not the user's
  // Quillpost2 is the current edition's own name, so it is never listed.
  install("{0000-7}", "Quillpost2", "Vantorium", "2.0");

  Listed got = Installed(platform_);
  EXPECT_FALSE(got.Err.has_value());
  ASSERT_EQ(got.Products.size(), 2u);
  EXPECT_EQ(got.Products[0].Name, "Quillpost");
  EXPECT_EQ(got.Products[0].Version, "1.4.2");
  EXPECT_EQ(got.Products[0].Code, "{AAAA-1}");
  EXPECT_EQ(got.Products[1].Name, "WebQuillpost");
  EXPECT_EQ(got.Products[1].Version, longVersion);  // read again with room enough

  // A `products` value that is not a list makes the whole database unreadable: the result is an
  // error with no partial list.
  qp_testing::WriteFile(tmp_ / "products.json", "{\"products\": 7}");
  Listed broken = Installed(platform_);
  ASSERT_TRUE(broken.Err.has_value());
  EXPECT_EQ(broken.Err->Message(), "list installed products: installer error 1610");
  EXPECT_TRUE(broken.Products.empty());

  // A database file that does not exist yields no products, with a `Platform` that holds nothing
  // but the installer.
  EXPECT_TRUE(Installed({platform::InstallerDatabase(tmp_ / "none.json")}).Products.empty());
}

TEST_F(LegacyTest, RemovesEachEditionItsOwnWay) {
  for (const char* f :
       {"Quillpost-1.4.msi", "quillpost2.MSI.part", "WebQuillpost-2.msi", "Quillpost.txt", "notes.msi"}) {
    qp_testing::WriteFile(tmp_ / "temp" / f, "x");
  }
  // Images are matched by file name without regard to case or folder: 200 and 201 match, while 202
  // is in session 3 and 203 has another name.
  process(200, "C:/Program Files/Vantorium/VTMAgent.exe", "2");
  process(201, "/usr/bin/vtmagent.EXE", "2");
  process(202, "/usr/bin/VTMAgent.exe", "3");  // another user's session
  process(203, "/usr/bin/VTMAgent.exe.bak", "2");

  ASSERT_TRUE(remove({"WebQuillpost", "2.0", "{BBBB-2}"}).has_value());
  // The order in which the agents are ended is not fixed, so the pids are sorted before comparing.
  std::sort(terminated_.begin(), terminated_.end());
  EXPECT_EQ(terminated_, (std::vector<int>{200, 201}));
  EXPECT_FALSE(fs::exists(tmp_ / "temp" / "WebQuillpost-2.msi"));
  EXPECT_TRUE(fs::exists(tmp_ / "temp" / "Quillpost-1.4.msi"));

  // The Quillpost removal deletes installer leftovers whose names start with quillpost in any case
  // and contain an .msi part, which includes .msi.part; the .txt file and notes.msi stay.
  ASSERT_TRUE(remove({"Quillpost", "1.4.2", "{AAAA-1}"}).has_value());
  EXPECT_EQ(terminated_.size(), 2u);  // only the web edition's agent is ended
  EXPECT_FALSE(fs::exists(tmp_ / "temp" / "Quillpost-1.4.msi"));
  EXPECT_FALSE(fs::exists(tmp_ / "temp" / "quillpost2.MSI.part"));
  EXPECT_TRUE(fs::exists(tmp_ / "temp" / "Quillpost.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "temp" / "notes.msi"));

  // One uninstaller at a time, in the order asked, each quiet with its own log.
  EXPECT_EQ(calls(), "/x {BBBB-2} /qn /norestart /l*v " + logPath("WebQuillpost", "2.0") + "\n" +
                         "/x {AAAA-1} /qn /norestart /l*v " + logPath("Quillpost", "1.4.2") + "\n");
}

TEST_F(LegacyTest, TheRemoteDesktopEditionWaitsForARemoteDesktopClientOfThisSession) {
  struct Case {
    const char* name;
    std::string image;
    std::string session;
    bool waits;
  };
  // A client blocks removal only in this session and only outside a folder named wsl in any case;
  // WSLg is another name, so a client there still blocks.
  const Case cases[] = {
      {"client", "/usr/bin/mstsc.exe", "2", true},
      {"client in upper case", "/apps/MSTSC.EXE", "2", true},
      {"store client", "/apps/Remote/msrdc.exe", "2", true},
      {"client of the Linux subsystem", "/usr/lib/wsl/WSL/msrdc.exe", "2", false},
      {"the subsystem's folder in lower case", "/x/wsl/MSRDC.exe", "2", false},
      {"a folder that only starts like it", "/x/WSLg/msrdc.exe", "2", true},
      {"another user's session", "/usr/bin/mstsc.exe", "5", false},
      {"the services session", "/usr/bin/mstsc.exe", "4294967295", false},
  };
  int pid = 300;
  for (const auto& c : cases) {
    // Each round starts with no recorded calls and a fresh installer file, because a successful
    // removal deletes that file.
    fs::remove(tmp_ / "System32" / "msiexec.calls");
    qp_testing::WriteFile(tmp_ / "temp" / "Quillpost-1.msi", "x");
    process(pid, c.image, c.session);
    auto got = remove({"Quillpost", "1.0", "{AAAA-1}"});
    if (c.waits) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrRemoteDesktopOpen())) << c.name;
      EXPECT_EQ(got.error().Message(), "waiting for Remote Desktop to close");
      EXPECT_EQ(calls(), "") << c.name;
      EXPECT_TRUE(fs::exists(tmp_ / "temp" / "Quillpost-1.msi")) << c.name << ": nothing is changed while waiting";
    } else {
      EXPECT_TRUE(got.has_value()) << c.name;
      EXPECT_NE(calls(), "") << c.name;
    }
    // The web edition never waits for a client.
    EXPECT_TRUE(remove({"WebQuillpost", "1.0", "{BBBB-2}"}).has_value()) << c.name;
    // The client is removed and the next case gets a new pid, so no earlier client affects the
    // next round.
    fs::remove_all(tmp_ / "proc" / std::to_string(pid++));
  }
}

TEST_F(LegacyTest, TheUninstallersResultDecides) {
  struct Case {
    unsigned result;
    bool ok;
    bool waits;
  };
  // Success, reboot-required and unknown-product all count as removed, while already-running is
  // reported as `ErrRemoteDesktopOpen`; every other code fails with its exit status and the log
  // path.
  const Case cases[] = {
      {platform::kInstallSuccess, true, false},        {platform::kInstallRebootRequired, true, false},
      {platform::kInstallUnknownProduct, true, false}, {platform::kInstallAlreadyRunning, false, true},
      {platform::kInstallFailure, false, false},       {42, false, false},
  };
  for (const auto& c : cases) {
    // A stale add-in registration is cleaned up after every successful removal.
    ASSERT_TRUE(platform_.Registry.SetString(platform::Hive::CurrentUser, kAddIn, "Name", "/gone/vmlx.dll"));
    result(c.result);
    auto got = remove({"Quillpost", "1.4.2", "{AAAA-1}"});
    EXPECT_EQ(got.has_value(), c.ok) << c.result;
    EXPECT_EQ(platform::KeyExists(platform_.Registry, platform::Hive::CurrentUser, kAddIn), !c.ok) << c.result;
    if (c.ok) continue;
    EXPECT_EQ(got.error().Is(ErrRemoteDesktopOpen()), c.waits) << c.result;
    if (!c.waits) {
      EXPECT_EQ(got.error().Message(), "uninstall Quillpost 1.4.2: exit status " + std::to_string(c.result) +
                                           " (log: " + logPath("Quillpost", "1.4.2") + ")");
    }
  }

  // Without the uninstaller the error is a not-exist error, yet it still names the product and the
  // log.
  fs::remove(tmp_ / "System32" / "msiexec");
  auto missing = remove({"WebQuillpost", "2.0", "{BBBB-2}"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("uninstall WebQuillpost 2.0: ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(missing.error().Message().ends_with("(log: " + logPath("WebQuillpost", "2.0") + ")"));
}

TEST_F(LegacyTest, AnUninstallerThatOutlivesTheDeadlineIsKilled) {
  // This script marks that it started and then sleeps for 30 seconds, far past the 20-second bound
  // checked below.
  qp_testing::WriteFile(tmp_ / "System32" / "msiexec", "#!/bin/sh\ntouch \"$0.started\"\nexec sleep 30\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // The canceller polls for the marker for up to 1000 × 10 ms = 10 s, then cancels whether or
    // not it appeared.
    for (int i = 0; i < 1000 && !fs::exists(tmp_ / "System32" / "msiexec.started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = Remove(ctx, {"WebQuillpost", "2.0", "{BBBB-2}"}, platform_);
  // Returning within 20 s shows the sleeping child was killed on cancel rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::Canceled())) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("uninstall WebQuillpost 2.0: "));
}

TEST_F(LegacyTest, AnAddInRegistrationStaysWhileItsFileExists) {
  qp_testing::WriteFile(tmp_ / "vmlx.dll", "x");
  struct Case {
    std::optional<std::string> name;  // nullopt: no registration at all
    bool stays;
  };
  // Only a `Name` that points at an existing file keeps the key; a missing file, an empty name or
  // no value at all leads to deletion.
  const Case cases[] = {
      {(tmp_ / "vmlx.dll").string(), true},
      {(tmp_ / "gone.dll").string(), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.name) {
      ASSERT_TRUE(platform_.Registry.SetString(platform::Hive::CurrentUser, kAddIn, "Name", *c.name));
    }
    detail::RemoveStaleAddIn(platform_.Registry);
    EXPECT_EQ(platform::KeyExists(platform_.Registry, platform::Hive::CurrentUser, kAddIn), c.stays)
        << c.name.value_or("(none)");
    // `DeleteKey` reports success here even after `RemoveStaleAddIn` has already deleted the key,
    // so each round starts with no key.
    ASSERT_TRUE(platform::DeleteKey(platform_.Registry, platform::Hive::CurrentUser, kAddIn));
  }
}

}  // namespace
}  // namespace quillpost::legacy
