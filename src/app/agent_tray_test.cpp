// The real executable in a temporary world, on a virtual desktop where the tray is read: what the
// tray shows after sign-ins, what becomes of refused pairing links, and the page cache without a
// data port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "sablekit/base/json.h"
#include "testing/agentrun/agent_run.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using sablekit::base::Json;
using namespace std::chrono_literals;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// GTK and its libraries keep allocations for the life of the process; the agent is checked for
// leaks where it runs without a desktop.
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

// A remembered sign-in at start and a browser's later one both reach the tray's user item.
TEST(AgentDesktop, EverySignInReachesTheTray) {
  std::string why;
  auto desktop = qp_testing::AgentDesktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  auto server = fake::FakeServer::Start().value();
  server->Update([](fake::Model& m) {
    m.token = "tok";
    m.org_id = "7";
    m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
  });
  auto pairing = fake::InstallPairingRoutes(*server);
  auto peer = fake::Peer::Start(*server, *pairing).value();

  qp_testing::AgentWorld w(QP_AGENT_EXE);
  Json session = {{"BaseUrl", server->Origin()}, {"Token", "tok"}, {"OrgId", "7"}, {"UserAgent", "Browser/1"}};
  WriteFile(w.data / "config.json", Json({{"Session", session.dump()}}).dump());
  std::vector<std::string> env = desktop->env();
  env.push_back(kNoLeakCheck);
  // Started without a link: pairing one would refresh the tray by itself.
  auto agent = w.start({}, env);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << agent->Output();
  EXPECT_TRUE(desktop->menuShows("Signed in as ada@example.com")) << ReadFile(w.log);

  // The browser pairs through a second launch and signs in as someone else.
  auto second = w.start({peer->AppLink(peer->NewCode())}, env);
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  ASSERT_TRUE(peer->WaitHellos(1)) << ReadFile(w.log);
  server->Update([](fake::Model& m) { m.me["email"] = "grace@example.com"; });
  auto sent = peer->Send("s1", "SetSession", {server->Origin(), "tok", "7", "Browser/1", true});
  ASSERT_TRUE(sent.has_value() && *sent > 0);
  ASSERT_TRUE(peer->WaitFinal("s1"));
  EXPECT_TRUE(desktop->menuShows("Signed in as grace@example.com")) << ReadFile(w.log);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// A link that is refused, as malformed or for its host, is logged with why, at the first launch
// and at a second one alike, and its code never is.
TEST(AgentProcess, RefusedLinksAreLoggedWithoutTheirCodes) {
  const std::vector<std::string> links = {
      "vantorium-quillpost://pair?code=WXYZ&host=localhost",
      "vantorium-quillpost://pair?code=WXY0-2345&host=localhost",
      "vantorium-quillpost://pair?code=WXYZ-2345&host=evil.example",
      "WXYZ-2345",
  };
  qp_testing::AgentWorld w(QP_AGENT_EXE);
  auto first = w.start(links);
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << first->Output();
  // A link whose code is too short or has a character outside the alphabet says so.
  EXPECT_TRUE(
      w.logShows("level=WARN msg=\"pairing link refused\" link=vantorium-quillpost://pair "
                 "reason=\"The code in this pairing link is not valid. Click Connect scanner in Vantorium again.\"",
                 2))
      << ReadFile(w.log);
  EXPECT_TRUE(w.logShows("level=WARN msg=\"pairing link refused\" link=\"(not a link)\" reason=\"not a pairing link\""))
      << ReadFile(w.log);
  EXPECT_TRUE(
      w.logShows("level=WARN msg=\"pairing link refused\" link=vantorium-quillpost://pair "
                 "reason=\"Pairing link points at evil.example, which is not an allowed server.\""))
      << ReadFile(w.log);

  for (const auto& link : links) {
    auto second = w.start({link});
    EXPECT_EQ(second->Wait(), 0) << second->Output();
  }
  EXPECT_TRUE(w.logShows("msg=\"pairing link refused\"", 2 * links.size())) << ReadFile(w.log);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_EQ(ReadFile(w.log).find("WXYZ"), std::string::npos) << ReadFile(w.log);
  EXPECT_EQ(ReadFile(w.log).find("WXY0"), std::string::npos) << ReadFile(w.log);
}

// After a start in a fresh home, the program's scheme resolves to its handler entry, and that
// entry's command line hands the link to the running agent.
TEST(AgentProcess, TheURLSchemeIsRegisteredAtStart) {
  qp_testing::AgentWorld w(QP_AGENT_EXE);
  auto agent = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << agent->Output();
  const fs::path mimeApps = w.home / ".config" / "mimeapps.list";
  const std::string handler = "x-scheme-handler/vantorium-quillpost=com.vantorium.quillpost-url.desktop\n";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadFile(mimeApps).find(handler) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(ReadFile(mimeApps).find("[Default Applications]\n" + handler), std::string::npos) << ReadFile(mimeApps);

  const std::string entry =
      ReadFile(w.home / ".local" / "share" / "applications" / "com.vantorium.quillpost-url.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vantorium-quillpost;\n"), std::string::npos) << entry;
  auto exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << entry;
  std::istringstream line(entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6));
  std::vector<std::string> argv;
  for (std::string word; line >> word;)
    argv.push_back(word == "%u" ? "vantorium-quillpost://pair?code=AB&host=h" : word);
  ASSERT_EQ(argv.size(), 2u) << entry;
  EXPECT_EQ(fs::path(argv[0]), fs::canonical(QP_AGENT_EXE));

  qp_testing::AgentRun click(argv[0], {argv[1]}, w.env(), w.tmp / "click-output");
  EXPECT_EQ(click.Wait(), 0) << click.Output();
  EXPECT_TRUE(w.logShows("msg=\"second launch\" count=1 arg0=vantorium-quillpost://pair")) << ReadFile(w.log);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// Old page images go at start even when no data port ever runs; recent ones stay.
TEST(AgentProcess, OldCachedPagesArePurgedWithoutADataPort) {
  qp_testing::AgentWorld w(QP_AGENT_EXE);
  const fs::path cache = w.home / ".cache" / "Vantorium" / "Quillpost2" / "scancache";
  WriteFile(cache / "Scan-old.jpg", "old page");
  WriteFile(cache / "Scan-new.jpg", "new page");
  fs::last_write_time(cache / "Scan-old.jpg", fs::file_time_type::clock::now() - 3h);
  auto agent = w.start({});
  ASSERT_TRUE(w.logShows("msg=\"agent running\"")) << agent->Output();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(cache / "Scan-old.jpg") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(cache / "Scan-old.jpg"));
  EXPECT_TRUE(fs::exists(cache / "Scan-new.jpg"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

}  // namespace
}  // namespace quillpost::app
