// The demo end to end: the real agent with the folder scanner, the development server and its page
// in headless Chromium. The page pairs (the server launches the agent with the pairing link),
// signs the agent in, scans three pages, shows them from the agent's data port and files them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <memory>

#include "sablekit/base/json.h"
#include "testing/agentrun/agent_run.h"
#include "testing/devserver/devserver.h"
#include "testing/pages/pages.h"
#include "testing/support/temp_dir.h"

namespace qp_testing::devserver {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

bool have(const char* program) { return run(std::string("command -v ") + program + " 2>/dev/null").size() > 0; }

TEST(Demo, PagePairsScansThreePagesAndShowsTheirUploads) {
  if (!have("node") || !(fs::exists("/usr/bin/chromium") || ::getenv("QP_CHROMIUM"))) {
    GTEST_SKIP() << "node or Chromium missing";
  }
  AgentWorld world(QP_AGENT_EXE);
  const fs::path scans = world.tmp / "scans";
  for (int i = 1; i <= 3; ++i) {
    WriteFile(scans / ("page-" + std::to_string(i) + ".jpg"),
              pages::ToJPEG(pages::TextPage({.dpi = 150, .seed = static_cast<std::uint32_t>(i)})));
  }
  auto agent = world.start({"--fake-scanner", scans.string()});
  ASSERT_TRUE(world.logShows("msg=\"agent running\"")) << agent->Output();

  // Pairing launches the agent again with the link: that launch must find the running agent's
  // world, so this process takes on the world's environment.
  for (const auto& entry : world.env()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  auto dev = DevServer::Start({.agent = QP_AGENT_EXE});
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();

  std::string out = run("node " + std::string(QP_DEMO_SCRIPT) + " " + (*dev)->PageURL() + " 3 2>&1");
  // The script's answer is its last line.
  auto at = out.rfind("\n{");
  auto shown = sablekit::base::ParseJson(at == std::string::npos ? out : out.substr(at + 1));
  ASSERT_TRUE(shown.has_value()) << out << "\n" << ReadFile(world.log);
  EXPECT_TRUE((*shown)["errors"].empty()) << out << "\n" << ReadFile(world.log);
  EXPECT_TRUE((*shown)["paired"].get<bool>()) << out;
  EXPECT_EQ((*shown)["scanned"], "3 pages scanned.") << out;
  ASSERT_EQ((*shown)["outcomes"].size(), 3u) << out << "\n" << ReadFile(world.log);
  for (const auto& page : (*shown)["outcomes"]) {
    EXPECT_EQ(page["outcome"], "uploaded") << out;
    EXPECT_GT(page["image"].get<int>(), 0) << "the page image did not load from the data port: " << out;
  }
  // Pages posted in the same second share their time-stamp name; count attachments, not names.
  std::size_t attached = 0;
  for (const auto& [name, paths] : (*dev)->Uploads().AttachedByName()) attached += paths.size();
  EXPECT_EQ(attached, 3u);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

}  // namespace
}  // namespace qp_testing::devserver
