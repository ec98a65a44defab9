/*
 * Tests the TWAIN Client against a fake helper program that each test installs with a JSON script
 * steering how it replies, delays, hangs or dies. The Helper fixture sets the client up for the
 * 32-bit or 64-bit naming, points Dir at a temporary folder, captures log records and shortens
 * every time limit. Each test then calls List, Settings, Scan or Stop and checks the result. It
 * also checks the requests and starts the fake helper recorded in its folder, and effects such as
 * the socket folder's mode and whether helper processes are still alive.
 */
#include "src/scan/twain/twain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"
#include "testing/twainhelper/fake_helper.h"

namespace quillpost::scan::twain {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are built in declaration order, so tmp exists before folder is derived from it. They are
// destroyed in reverse, so the client ends its helper before the temporary folder is removed.
struct Helper {
  qp_testing::TempDir tmp;
  fs::path folder;
  std::shared_ptr<qp_testing::LogRecords> logs = std::make_shared<qp_testing::LogRecords>();
  Client client;

  explicit Helper(const Json& script, bool wide = false) : folder(tmp / "ferrow") {
    client.Exe = wide ? "Ferrowind64.exe" : "Ferrowind.exe";
    client.Pipe = wide ? "Ferrowind64-" : "Ferrowind";
    client.Prefix = wide ? "tw64-" : "tw-";
    client.Suffix = wide ? " (x64)" : "";
    qp_testing::InstallFakeHelper(folder, client.Exe, script);
    // Capturing this is sound because Client's deleted copy operations make Helper non-copyable,
    // so the fixture never moves away from the pointer.
    client.Dir = [this](const base::Context&) -> base::Result<fs::path> { return folder; };
    client.Log = sablekit::log::Logger(logs);
    client.SocketDir = tmp / "sock";
    // Short limits keep failing and time-out cases fast; StopGrace of 500ms bounds how long a scan
    // without "done.jpg" lingers after a stop.
    client.Times.Start = 5s;
    client.Times.ConnectWindow = 5s;
    client.Times.ConnectRetry = 20ms;
    client.Times.IO = 5s;
    client.Times.Poll = 30ms;
    client.Times.StopGrace = 500ms;
    client.Times.StopLimit = 5s;
  }
  std::vector<std::string> requests() const { return qp_testing::HelperRequests(folder); }
  // Matches the compact request text the helper recorded, so it relies on requests having no
  // spaces around the colon; each request adds at most one.
  int count(const std::string& cmd) const {
    int n = 0;
    for (const auto& r : requests()) n += r.find("\"Cmd\":\"" + cmd + "\"") != std::string::npos;
    return n;
  }
  int starts() const { return qp_testing::HelperStarts(folder); }

  struct Scanned {
    std::vector<std::string> pages;
    base::Result<void> result;
  };
  // Checks that Index counts up from 0 in delivery order. It reads each page while the callback
  // runs, because the client deletes the page files once they are delivered.
  Scanned scan(const std::string& id, const base::Context& ctx = base::Context::Background(),
               std::function<void(const Page&)> extra = nullptr, const scan::Settings& s = {}) {
    Scanned out;
    out.result = client.Scan(ctx, id, s, [&](const Page& p) {
      EXPECT_EQ(p.Index, static_cast<int>(out.pages.size()));
      EXPECT_FALSE(p.AutoCrop);
      out.pages.push_back(qp_testing::ReadFile(p.Path));
      if (extra) extra(p);
    });
    return out;
  }
};

// The second scanner and setting use lower-case keys and an extra field, so decoding must accept
// either case and ignore unknown keys. For the wide client, helper id "tw-7" becomes "tw64-7" and
// the name gains " (x64)".
TEST(TwainClient, ListAndSettingsMapIdsForEachWidth) {
  Json script = {{"scanners", Json::parse(R"([{"Id":"tw-7","Name":"Scanner","TwainDriver":"psip"},
                                              {"id":"tw-8","name":"Other","Extra":1}])")},
                 {"settings", Json::parse(R"([{"Name":"Resolution","Id":"dpi","Value":"300","ReadOnly":"0",
                                                "Options":["150","300"]},
                                               {"name":"Model","id":"model","value":"X1","readonly":"1"}])")}};
  struct Case {
    bool wide;
    std::string id7, name7;
  } cases[] = {{false, "tw-7", "Scanner"}, {true, "tw64-7", "Scanner (x64)"}};
  for (const auto& c : cases) {
    Helper h(script, c.wide);
    auto list = h.client.List(base::Context::Background());
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Id, c.id7);
    EXPECT_EQ((*list)[0].Name, c.name7);
    EXPECT_EQ((*list)[0].TwainDriver, "psip");
    EXPECT_EQ((*list)[1].Id, c.wide ? "tw64-8" : "tw-8");

    // Passes the client-side id (for example "tw64-7"), yet the recorded request below carries
    // "tw-7", which shows the conversion back to the helper's id.
    auto props = h.client.Settings(base::Context::Background(), c.id7);
    ASSERT_TRUE(props) << props.error().Message();
    ASSERT_EQ(props->size(), 2u);
    EXPECT_EQ((*props)[0].Id, "dpi");
    EXPECT_EQ((*props)[0].Value, "300");
    EXPECT_FALSE((*props)[0].ReadOnly);
    EXPECT_FALSE((*props)[0].ForItem);
    EXPECT_THAT((*props)[0].Options, ::testing::ElementsAre("150", "300"));
    EXPECT_TRUE((*props)[1].ReadOnly);

    // The helper always sees its own "tw-" ids, and requests in exactly this form.
    EXPECT_THAT(h.requests(),
                ::testing::ElementsAre(R"({"Args":null,"Cmd":"Scanners"})", R"({"Args":["tw-7"],"Cmd":"Settings"})"));
    // One start for both, with the agent's process id; other output lines are logged.
    EXPECT_EQ(h.starts(), 1);
    EXPECT_EQ(h.logs->Count(h.client.Exe), 1);
    EXPECT_EQ(qp_testing::AttrText(h.logs->With(h.client.Exe)[0], "line"), "fake helper starting");
    // The socket's folder is private.
    struct stat st {};
    ASSERT_EQ(::stat(h.client.SocketDir.c_str(), &st), 0);
    // Only the permission bits are compared; the client created the folder because it did not
    // exist before.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(TwainClient, BadRepliesAreClearErrors) {
  struct Case {
    Json script;
    std::string error;
  } cases[] = {
      {{{"scanners", {{"Id", 5}}}}, "decode TWAIN scanners: "},
      {{{"scanners", Json::object()}}, "decode TWAIN scanners: not a list"},
      {{{"scanners", {1, 2}}}, "decode TWAIN scanners: an entry is not an object"},
      {{{"garbage", {"Scanners"}}}, "empty TWAIN helper response"},
  };
  // Each bad reply must fail List with a message that starts with the listed text; a script with
  // no scanners entry yields the empty-response error.
  for (const auto& c : cases) {
    Helper h(c.script);
    auto list = h.client.List(base::Context::Background());
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Message(), StartsWith(c.error));
    EXPECT_EQ(h.starts(), 1);  // not a time-out: the helper is not restarted
  }
}

// A starts value of -1 leaves the start count unchecked. An early exit is expected to be started
// three times, and a missing program zero times with an exec error.
TEST(TwainClient, StartFailures) {
  struct Case {
    std::string name;
    Json script;
    bool install;
    std::string error;
    int starts;
    base::Duration limit;
  } cases[] = {
      {"ends before Ready", {{"exit_before_ready", true}}, true, "TWAIN helper exited during startup", 3, 10s},
      // How many of these got as far as recording their start depends on the machine's load.
      {"never Ready", {{"never_ready", true}}, true, "TWAIN helper did not start", -1, 500ms},
      {"no program", Json::object(), false, "start TWAIN helper: exec ", 0, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Helper h(c.script);
    // Only the never-Ready case shortens Start, to 500ms, so that it times out quickly.
    h.client.Times.Start = c.limit;
    if (!c.install) fs::remove(h.folder / h.client.Exe);
    auto list = h.client.List(base::Context::Background());
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Message(), StartsWith(c.error));
    if (c.starts >= 0) {
      EXPECT_EQ(h.starts(), c.starts);
    }
    // A helper that did not start in time was killed, not left behind.
    std::istringstream starts(qp_testing::ReadFile(h.folder / "starts.log"));
    for (std::string agent, pid; starts >> agent >> pid;) {
      EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << pid;
    }
  }
}

// The folder provider's error must come back as the same error and message, with no prefix added
// by the client.
TEST(TwainClient, FolderProviderErrorIsReturnedUnchanged) {
  Helper h(Json::object());
  static const base::Error installFailed("helper download failed");
  h.client.Dir = [](const base::Context&) -> base::Result<fs::path> { return base::Fail(installFailed); };
  auto list = h.client.List(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(installFailed));
  EXPECT_EQ(list.error().Message(), "helper download failed");
}

// Each key delays either "Ready" or the socket's appearance by 300ms, well inside Start and
// ConnectWindow. The second List reuses the running helper, so there is still only one start.
TEST(TwainClient, SlowStartAndLateSocketAreWaitedFor) {
  for (const char* key : {"ready_delay_ms", "listen_delay_ms"}) {
    Helper h(Json{{key, 300}});
    ASSERT_TRUE(h.client.List(base::Context::Background())) << key;
    ASSERT_TRUE(h.client.List(base::Context::Background())) << key;
    EXPECT_EQ(h.starts(), 1) << key;
  }
}

TEST(TwainClient, SilentHelperIsRestartedThreeTimes) {
  Helper h(Json{{"hang", {"Scanners"}}});
  // An IO limit of 300ms turns each unanswered Scanners request into a quick time-out.
  h.client.Times.IO = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto list = h.client.List(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // three 30-second waits without the limit
  EXPECT_EQ(h.starts(), 3);
  // Each restart is logged with the command that went unanswered as its cmd attribute.
  auto restarts = h.logs->With("Ferrowind.exe did not answer; restarting it");
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(qp_testing::AttrText(restarts[0], "cmd"), "Scanners");
}

// Settings is held for 1500ms. The loop waits up to about five seconds, 500 tries of 10ms each,
// until the helper has recorded it, so the slot is surely held when List runs.
TEST(TwainClient, BusyWhileAnotherRequestHoldsTheSlot) {
  Helper h(Json{{"reply_delay_ms", {{"Settings", 1500}}}});
  auto slow = std::async(std::launch::async, [&] { return h.client.Settings(base::Context::Background(), "tw-1"); });
  for (int i = 0; i < 500 && h.count("Settings") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.count("Settings"), 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 100ms);
  // List's 100ms deadline runs out while it waits for the slot. The error wraps DeadlineExceeded,
  // and Scanners is never sent, while the slow Settings still succeeds.
  auto list = h.client.List(ctx);
  cancel();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "TWAIN helper busy: context deadline exceeded");
  EXPECT_TRUE(list.error().Is(base::DeadlineExceeded()));
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(h.count("Scanners"), 0);
}

TEST(TwainClient, ScanDeliversPagesInOrderAndCleansUp) {
  // A page counts as written once two looks a poll apart see the same size, so the looks are spaced
  // well beyond the pause between a page's two halves: a loaded machine stretches that pause.
  Helper h(Json{{"pages", {"first page", "second", "3"}}, {"page_delay_ms", 20}, {"growing_pages", true}});
  h.client.Times.Poll = 250ms;
  std::vector<fs::path> paths;
  auto s = h.scan("tw-4", base::Context::Background(), [&](const Page& p) { paths.push_back(p.Path); },
                  {.DPI = 300, .PixelType = "Gray", .Size = "A4", .Threshold = 128, .BitDepthReduction = "Threshold"});
  ASSERT_TRUE(s.result) << s.result.error().Message();
  EXPECT_THAT(s.pages, ::testing::ElementsAre("first page", "second", "3"));
  ASSERT_EQ(paths.size(), 3u);
  // Delivered pages are deleted and "done.jpg" is removed, but the output folder itself is left in
  // place.
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(paths[0].parent_path() / "done.jpg"));
  EXPECT_TRUE(fs::exists(paths[0].parent_path()));
  // The settings travel as one JSON-encoded string inside Args, not as a nested object, with their
  // keys in name order.
  auto scanRequest = Json::parse(h.requests().at(0));
  EXPECT_EQ(scanRequest["Args"][0], "tw-4");
  EXPECT_EQ(scanRequest["Args"][1],
            R"({"BitDepthReduction":"Threshold","DPI":300,"PixelType":"Gray","Size":"A4","Threshold":128})");
}

TEST(TwainClient, ScanThatCouldNotStart) {
  // An empty string, a number or null as the Scan reply each mean the scanner did not start.
  for (Json reply : {Json(""), Json(5), Json(nullptr)}) {
    Helper h(Json{{"scan_reply", reply}});
    auto s = h.scan("tw-1");
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error().Message(), "the scanner could not start; check that it is on and has paper");
  }
}

// 200 pages 30ms apart would take about six seconds; stopping at the first page must end the scan
// well before 20 pages.
TEST(TwainClient, StopIsSentOnceAndEndsTheScan) {
  Json pages = Json::array();
  for (int i = 0; i < 200; ++i) pages.push_back("page " + std::to_string(i));
  Helper h(Json{{"pages", pages}, {"page_delay_ms", 30}});
  auto s = h.scan("tw-2", base::Context::Background(), [&](const Page& p) {
    if (p.Index == 0) {
      EXPECT_TRUE(h.client.Stop("tw-2"));
      // The second Stop of the same running scan must send nothing; after the scan ends, Stop
      // sends again because no scan is tracked for the device.
      EXPECT_TRUE(h.client.Stop("tw-2"));
    }
  });
  ASSERT_TRUE(s.result) << s.result.error().Message();
  EXPECT_LT(s.pages.size(), 20u);
  EXPECT_EQ(h.count("Stop"), 1);
  // Without a running scan the request still goes out.
  EXPECT_TRUE(h.client.Stop("tw-2"));
  EXPECT_EQ(h.count("Stop"), 2);
}

// Cancelling at the second page sends one Stop. With "done.jpg" the scan ends when it appears;
// without it the scan ends after StopGrace. Both cases finish in under five seconds and count as
// success.
TEST(TwainClient, CancelStopsTheScanAndEndsWithoutDoneAfterTheGrace) {
  struct Case {
    bool noDone;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Json pages = Json::array();
    for (int i = 0; i < 200; ++i) pages.push_back("page " + std::to_string(i));
    Helper h(Json{{"pages", pages}, {"page_delay_ms", 30}, {"no_done", c.noDone}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto start = std::chrono::steady_clock::now();
    auto s = h.scan("tw-2", ctx, [&](const Page& p) {
      if (p.Index == 1) cancel();
    });
    ASSERT_TRUE(s.result) << s.result.error().Message();
    EXPECT_GE(s.pages.size(), 2u);
    EXPECT_LT(s.pages.size(), 100u);
    EXPECT_EQ(h.count("Stop"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The helper dies after writing two pages. Those two are still delivered before the error, and the
// device must not stay busy afterwards.
TEST(TwainClient, HelperDyingMidScanIsAnErrorAndFreesTheDevice) {
  Helper h(Json{{"pages", {"a", "b", "c", "d"}}, {"die_after_pages", 2}, {"page_delay_ms", 40}});
  auto start = std::chrono::steady_clock::now();
  // The deadline only keeps a client that misses the death from polling forever.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), 10s);
  auto s = h.scan("tw-3", ctx);
  cancel();
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().Message(), "TWAIN helper exited during the scan");
  EXPECT_THAT(s.pages, ::testing::ElementsAre("a", "b"));  // what it wrote is not lost
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Rewriting the script in the same folder makes the next scan start a fresh helper, so the start
  // count reaches 2.
  qp_testing::InstallFakeHelper(h.folder, h.client.Exe, {{"pages", {"x"}}});
  auto again = h.scan("tw-3");
  ASSERT_TRUE(again.result) << again.result.error().Message();
  EXPECT_THAT(again.pages, ::testing::ElementsAre("x"));
  EXPECT_EQ(h.starts(), 2);
}

// A second Scan of the same device, made from the first page's callback, fails with Busy while the
// first scan still delivers all three pages.
TEST(TwainClient, SecondScanOfTheSameDeviceIsBusy) {
  Helper h(Json{{"pages", {"a", "b", "c"}}, {"page_delay_ms", 100}});
  auto s = h.scan("tw-5", base::Context::Background(), [&](const Page& p) {
    if (p.Index != 0) return;
    auto second = h.client.Scan(base::Context::Background(), "tw-5", {}, [](const Page&) {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(Busy()));
  });
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.pages.size(), 3u);
}

TEST(TwainClient, PeerOfAnotherUserIsRefused) {
  // Only root can make the fake helper listen as another uid; the client must then refuse that
  // peer.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Helper h(Json{{"listen_as_uid", 65534}});
  auto list = h.client.List(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("held by another user"));
}

TEST(TwainClient, PrivateSocketFolder) {
  qp_testing::TempDir tmp;
  fs::create_directory(tmp / "wide");
  ::chmod((tmp / "wide").c_str(), 0755);
  // A folder of ours with mode 0755 is tightened to 0700. A regular file is rejected, and so is a
  // symlink to that now-private folder.
  ASSERT_TRUE(EnsurePrivateDir(tmp / "wide"));
  struct stat st {};
  ::stat((tmp / "wide").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  qp_testing::WriteFile(tmp / "file", "x");
  EXPECT_FALSE(EnsurePrivateDir(tmp / "file"));
  fs::create_directory_symlink(tmp / "wide", tmp / "link");
  EXPECT_FALSE(EnsurePrivateDir(tmp / "link"));
}

// The inner scope makes the Client destructor run. Its helper's pid is read from starts.log, whose
// first field is this test process's pid.
TEST(TwainClient, HelperEndsWithTheClient) {
  pid_t pid = 0;
  {
    Helper h(Json::object());
    ASSERT_TRUE(h.client.List(base::Context::Background()));
    std::string line = qp_testing::ReadFile(h.folder / "starts.log");
    EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(::getpid()));
    pid = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // ESRCH here means the helper was also reaped, since signal 0 still succeeds on a zombie
  // process.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quillpost::scan::twain
