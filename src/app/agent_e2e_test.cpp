// The whole agent end to end, as the real executable: a paired browser (the fake server's test
// peer) signs it in, scans from the folder scanner, loads the page images from the data port,
// files them through "/upload" and hears the outcomes, while a watched folder feeds a PDF. The
// agent is stopped with the uploads still queued and started again: every file is filed once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "sablekit/base/context.h"
#include "sablekit/base/json.h"
#include "sablekit/session/http_client.h"
#include "testing/agentrun/agent_run.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/pages/pages.h"
#include "testing/pdfs/pdfs.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
namespace base = sablekit::base;
namespace session = sablekit::session;
using base::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kDocument = 1000;

// Waits (in real time) until `cond` holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sends a request to the agent and gives the final reply's data.
Json request(fake::Peer& peer, const std::string& id, const std::string& method, const Json& args) {
  auto sent = peer.Send(id, method, args);
  EXPECT_TRUE(sent.has_value() && *sent > 0) << method << " reached no agent";
  if (!peer.WaitFinal(id, 60s)) {
    ADD_FAILURE() << method << ": no final reply";
    return Json();
  }
  return peer.Final(id)->Data();
}

// Attachments by storage path, and how many there are in all.
std::size_t attachedFiles(fake::UploadRoutes& uploads, std::set<std::string>* names = nullptr) {
  std::size_t n = 0;
  for (const auto& [name, paths] : uploads.AttachedByName()) {
    n += paths.size();
    if (names != nullptr) names->insert(name);
  }
  return n;
}

TEST(AgentEndToEnd, PairedBrowserAndWatchedFolderFileEverythingOnceAcrossARestart) {
  auto server = fake::FakeServer::Start().value();
  server->Update([](fake::Model& m) {
    m.token = "e2e-token";
    m.org_id = "7";
    m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
    m.documents = {Json{{"id", kDocument}, {"name", "Scans"}}};
  });
  auto pairing = fake::InstallPairingRoutes(*server);
  auto uploads = fake::InstallUploadRoutes(*server);
  // Storage refuses every upload until the agent was restarted: the queue must keep them.
  uploads->Script(fake::UploadStep::kPut, {.status = 503, .times = -1});
  auto peer = fake::Peer::Start(*server, *pairing).value();

  qp_testing::AgentWorld world(QP_AGENT_EXE);
  const fs::path scans = world.tmp / "scans";
  for (int i = 1; i <= 3; ++i) {
    qp_testing::WriteFile(
        scans / ("page-" + std::to_string(i) + ".jpg"),
        qp_testing::pages::ToJPEG(qp_testing::pages::TextPage({.dpi = 100, .seed = std::uint32_t(i)})));
  }
  const fs::path watched = world.tmp / "watched";
  fs::create_directories(watched);
  Json config = {{"WatchConfigs", Json::array({{{"path", watched.string()}, {"setForm", 1}, {"setStore", 1}}})}};
  qp_testing::WriteFile(world.data / "config.json", Json({{"Config", config.dump()}}).dump());

  // The first launch carries the pairing link, as the desktop's URL handler would start it.
  auto agent = world.start({"--fake-scanner", scans.string(), peer->AppLink(peer->NewCode())});
  ASSERT_TRUE(peer->WaitHellos(1, 60s)) << agent->Output() << qp_testing::ReadFile(world.log);
  Json port = peer->Hellos().back().Data()["data"]["port"];
  ASSERT_TRUE(port.is_number() && port.get<int>() > 0) << "no data port in the hello";

  Json signedIn = request(*peer, "s1", "SetSession", {server->Origin(), "e2e-token", "7", "e2e-test", true});
  ASSERT_EQ(signedIn, Json(true)) << qp_testing::ReadFile(world.log);

  // The watched folder's file arrives while the browser scans.
  qp_testing::WriteFile(watched / "contract.pdf", qp_testing::pdfs::TextPages(2));

  Json pages = request(*peer, "s2", "StartScan", {"", "fake-dir", ""});
  ASSERT_TRUE(pages.is_array()) << pages.dump();
  ASSERT_EQ(pages.size(), 3u) << pages.dump();
  auto replies = peer->Replies("s2");
  EXPECT_TRUE(replies.in_order);
  EXPECT_EQ(replies.finals, 1);

  session::HTTPClient http(30s);
  std::vector<std::string> uploadIDs;
  for (const auto& reply : replies.replies) {
    if (reply.kind != "page") continue;
    Json page = reply.Data();
    const std::string url = page["Url"].get<std::string>();
    auto image = http.Do(base::Context::Background(), {.URL = url});
    ASSERT_TRUE(image.has_value()) << url;
    EXPECT_EQ(image->StatusCode, 200) << url;
    EXPECT_EQ(image->Body.substr(0, 3), "\xFF\xD8\xFF") << "not a JPEG";
    const std::string token = url.substr(url.find("?t=") + 3);
    auto posted = http.Do(base::Context::Background(), {.Method = "POST",
                                                        .URL = "http://localhost:" + std::to_string(port.get<int>()) +
                                                               "/upload?docid=" + std::to_string(kDocument) + "&key=" +
                                                               page["Key"].get<std::string>() + "&t=" + token});
    ASSERT_TRUE(posted.has_value());
    ASSERT_EQ(posted->StatusCode, 200) << posted->Body;
    uploadIDs.push_back(posted->Body);
  }
  ASSERT_EQ(uploadIDs.size(), 3u);

  // The watcher takes the file once it has stopped changing (two passes apart) and says so on the
  // paired browsers' console.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : peer->Events()) {
          Json m = e.Data();
          if (m.value("Broadcast", "") == "console" && m["Result"].value("message", "").starts_with("Uploading "))
            return true;
        }
        return false;
      },
      90s))
      << qp_testing::ReadFile(world.log);
  EXPECT_EQ(attachedFiles(*uploads), 0u) << "storage refused everything so far";

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0) << agent->Output();
  uploads->ClearFaults();

  auto again = world.start({"--fake-scanner", scans.string()});
  std::set<std::string> names;
  EXPECT_TRUE(eventually([&] { return attachedFiles(*uploads) >= 4; }, 90s)) << qp_testing::ReadFile(world.log);
  // Nothing more arrives late: each file was attached exactly once.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(attachedFiles(*uploads, &names), 4u);
  EXPECT_TRUE(names.contains("contract.pdf")) << [&] {
    std::string all;
    for (const auto& n : names) all += n + " ";
    return all;
  }();

  // The outcomes of the scanned pages went back to the pairing that posted them.
  EXPECT_TRUE(eventually([&] {
    std::set<std::string> heard;
    for (const auto& e : peer->Events()) {
      Json message = e.Data();
      if (message.contains("Broadcast")) heard.insert(message["Broadcast"].get<std::string>());
    }
    return std::ranges::all_of(uploadIDs, [&](const std::string& id) { return heard.contains(id); });
  })) << qp_testing::ReadFile(world.log);

  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << again->Output();
}

}  // namespace
}  // namespace quillpost::app
