/*
 * Tests the desktop helpers against files in temporary directories, and checks the headless
 * shell's launch and close behaviour. The mimeapps cases each run twice to prove that a second
 * call rewrites nothing. A recorder program stands in for a browser so that the exact argument
 * list can be checked.
 */
#include "src/shell/desktop.h"

#include <gtest/gtest.h>

#include <optional>

#include "src/shell/headless.h"
#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::shell {
namespace {

namespace fs = std::filesystem;

TEST(Desktop, ExecLineQuotesWhatTheFormatRequires) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // Each case traces ExecLine. For "$HOME", the "$" forces quotes and gets a backslash, and the
  // line-wide doubling turns that backslash into two: "\\$HOME". For "100%", the percent sign is
  // doubled, and no quoting is needed.
  const Case cases[] = {
      {{"/opt/qp/quillpost"}, "/opt/qp/quillpost"},
      {{"/opt/my apps/qp", "--tray"}, R"("/opt/my apps/qp" --tray)"},
      {{"/qp", "100%"}, "/qp 100%%"},
      {{"/qp", "a\"b"}, R"(/qp "a\\"b")"},
      {{"/qp", "$HOME"}, R"(/qp "\\$HOME")"},
      {{"/qp", ""}, R"(/qp "")"},
      {{"/qp", "line\nbreak"}, R"(/qp "line break")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecLine(c.argv), c.want) << c.argv.back();
}

TEST(Desktop, LoginItemRoundTrip) {
  qp_testing::TempDir dir;
  const fs::path autostart = dir / "autostart";
  // The autostart directory does not exist yet, and that reads as off rather than as an error.
  EXPECT_EQ(LoginItemOn(autostart, "vantorium-quillpost"), false);
  ASSERT_TRUE(SetLoginItem(autostart, "vantorium-quillpost", "Quillpost", "/opt/qp/quillpost", {}, true));
  const fs::path entry = autostart / "vantorium-quillpost.desktop";
  EXPECT_EQ(qp_testing::ReadFile(entry),
            "[Desktop Entry]\nType=Application\nName=Quillpost\nExec=/opt/qp/quillpost\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Only the permission bits are compared: the entry file has mode 0600 and the directory created
  // for it has 0700.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(autostart).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(LoginItemOn(autostart, "vantorium-quillpost"), true);
  ASSERT_TRUE(SetLoginItem(autostart, "vantorium-quillpost", "Quillpost", "/opt/qp/quillpost", {}, false));
  EXPECT_EQ(LoginItemOn(autostart, "vantorium-quillpost"), false);
  // Turning off what is already off is not an error; an entry the user disabled reads as off.
  ASSERT_TRUE(SetLoginItem(autostart, "vantorium-quillpost", "Quillpost", "/x", {}, false));
  // An entry that holds Hidden=true is reported as off even though the file exists.
  qp_testing::WriteFile(entry, "[Desktop Entry]\nExec=/x\nHidden=true\n");
  EXPECT_EQ(LoginItemOn(autostart, "vantorium-quillpost"), false);
}

TEST(Desktop, URLHandlerRoutesTheScheme) {
  qp_testing::TempDir dir;
  auto file = InstallURLHandler(dir / "applications", "vantorium-quillpost", "Quillpost", "vantorium-quillpost",
                                "/opt/qp/quillpost");
  ASSERT_TRUE(file);
  const std::string text = qp_testing::ReadFile(*file);
  // The scheme's %u follows the quoted executable path, separated by a space.
  EXPECT_NE(text.find("Exec=/opt/qp/quillpost %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/vantorium-quillpost;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos);
}

// The default handler is set as "xdg-mime default" sets it, whatever the file held before, and
// every other line stays.
TEST(Desktop, DefaultHandlerOfTheScheme) {
  const std::string key = "x-scheme-handler/vantorium-quillpost=";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  };
  // The "other groups only" case checks that a blank line is added before the new group. The
  // "other defaults" case checks that the key goes in before the blank line that ends its group.
  const Case cases[] = {
      {"no file", std::nullopt, "[Default Applications]\n" + key + "q-url.desktop\n"},
      {"empty file", "", "[Default Applications]\n" + key + "q-url.desktop\n"},
      {"other groups only", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + key + "q-url.desktop\n"},
      {"other defaults", "[Default Applications]\ntext/html=web.desktop\n\n[Added Associations]\nx=y\n",
       "[Default Applications]\ntext/html=web.desktop\n" + key + "q-url.desktop\n\n[Added Associations]\nx=y\n"},
      {"another handler", "[Default Applications]\n" + key + "old.desktop\ntext/html=web.desktop\n",
       "[Default Applications]\n" + key + "q-url.desktop\ntext/html=web.desktop\n"},
  };
  for (const auto& c : cases) {
    qp_testing::TempDir dir;
    const fs::path file = dir / "config" / "mimeapps.list";
    // A nullopt `before` leaves the directory missing too, so SetDefaultHandler must create it.
    if (c.before) qp_testing::WriteFile(file, *c.before);
    ASSERT_TRUE(SetDefaultHandler(file, "vantorium-quillpost", "q-url.desktop")) << c.name;
    EXPECT_EQ(qp_testing::ReadFile(file), c.after) << c.name;
    // Once more changes nothing, not even the file's time.
    auto written = fs::last_write_time(file);
    ASSERT_TRUE(SetDefaultHandler(file, "vantorium-quillpost", "q-url.desktop")) << c.name;
    EXPECT_EQ(qp_testing::ReadFile(file), c.after) << c.name;
    EXPECT_EQ(fs::last_write_time(file), written) << c.name;
  }
}

TEST(Desktop, SchemeLaunches) {
  // Only the third and fifth arguments match. The https link starts with another scheme, and the
  // last argument has no colon after the scheme.
  const std::vector<std::string> args{"-fake-scanner",
                                      "/tmp/x",
                                      "vantorium-quillpost://pair?code=A",
                                      "https://h/quillpost/pair#B",
                                      "VANTORIUM-QUILLPOST:pair",
                                      "vantorium-quillpost"};
  EXPECT_EQ(SchemeLaunches(args, "vantorium-quillpost"),
            (std::vector<std::string>{"vantorium-quillpost://pair?code=A", "VANTORIUM-QUILLPOST:pair"}));
  // An empty scheme matches nothing, even though every argument starts with the empty string.
  EXPECT_TRUE(SchemeLaunches(args, "").empty());
}

TEST(Desktop, OpenWithStartsTheBrowserWithTheLinkAsOneArgument) {
  qp_testing::TempDir dir;
  const fs::path browser = dir / "bin" / "browser";
  qp_testing::WriteRecorder(browser);
  // The "&" and "$" in the link would be special to a shell. The test expects them to arrive
  // unchanged as a single argument.
  ASSERT_TRUE(OpenWith({browser.string(), "--new-tab"}, "https://a.example/x?y=1&z=$HOME"));
  auto argv = qp_testing::WaitForFile(qp_testing::ArgvFile(browser));
  ASSERT_TRUE(argv);
  // The expected text holds one line per argument, with the link last.
  EXPECT_EQ(*argv, "--new-tab\nhttps://a.example/x?y=1&z=$HOME\n");

  // A bare name is searched for in PATH, and when no directory has it, the error says "not found".
  auto missing = OpenWith({"no-such-browser-program-here"}, "https://a.example");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found"), std::string::npos);
  EXPECT_FALSE(OpenWith({}, "https://a.example"));
}

TEST(Headless, LaunchesAndSecondInstances) {
  std::vector<std::string> seen;
  std::mutex mu;
  // Callbacks may run on the loop's thread, so `seen` is guarded by `mu`.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  Headless app({.OnSecondInstance = [&](std::vector<std::string> a) { note("second " + (a.empty() ? "" : a[0])); },
                .Args = {"x", "vantorium-quillpost://pair?code=1"},
                .URLScheme = "vantorium-quillpost"});
  app.OnStarted([&] { note("started"); });
  app.OnLaunchedWithURL([&](const std::string& url) { note("url " + url); });
  std::thread loop([&] { EXPECT_TRUE(app.Run()); });
  // This waits for up to 500 × 5 ms = 2.5 s for the "started" and launch-link notes before sending
  // the second instance.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app.SecondInstance({"link"});
  app.Quit();
  loop.join();
  std::lock_guard lock(mu);
  // The launch link from Args is expected after "started" and before the second instance's note.
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "url vantorium-quillpost://pair?code=1", "second link"}));
}

TEST(Headless, ClosingHidesUnlessTheHookKeepsItOpen) {
  Headless app({});
  Window& w = app.NewWindow({});
  w.Show();
  // Without a hook, the test expects closing to hide the window and CloseWindow to report false.
  EXPECT_FALSE(app.CloseWindow());
  EXPECT_FALSE(w.Visible());
  w.Show();
  w.OnClosing([&] {
    w.Hide();
    return true;
  });
  // The hook hides the window itself and returns true, and the window is then expected to end up
  // hidden.
  app.CloseWindow();
  EXPECT_FALSE(w.Visible());
}

}  // namespace
}  // namespace quillpost::shell
