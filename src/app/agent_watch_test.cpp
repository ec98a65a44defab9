// Watched folders as the real executable files them: a remembered sign-in on the fake server, a
// folder of files of every kind, each filed once into a document of its own with its type.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "sablekit/base/json.h"
#include "src/watch/watcher.h"
#include "testing/agentrun/agent_run.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"

namespace quillpost::app {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using sablekit::base::Json;
using namespace std::chrono_literals;

// Waits (in real time) until `cond` holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 90s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The fake server of the remembered sign-in the tests write into the settings.
auto signedInServer() {
  auto server = fake::FakeServer::Start().value();
  server->Update([](fake::Model& m) {
    m.token = "watch-token";
    m.org_id = "7";
    m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
  });
  return server;
}

TEST(AgentWatch, FilesOfEveryKindAreFiled) {
  auto server = signedInServer();
  auto uploads = fake::InstallUploadRoutes(*server);

  qp_testing::AgentWorld world(QP_AGENT_EXE);
  const fs::path watched = world.tmp / "watched";
  // The uploaded name (extension in lower case) and the content type each file is filed with.
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"notes.txt", {"notes.txt", watch::ContentType("notes.txt")}},
      {"offer.docx", {"offer.docx", watch::ContentType("offer.docx")}},
      {"README", {"README", "application/octet-stream"}},
      {"Invoice.PDF", {"Invoice.pdf", "application/pdf"}},
      {"photo.jpg", {"photo.jpg", "image/jpeg"}},
  };
  for (const auto& [file, want] : files) qp_testing::WriteFile(watched / file, "the bytes of " + file);
  Json config = {{"WatchConfigs", Json::array({{{"path", watched.string()}, {"setForm", 1}, {"setStore", 1}}})}};
  Json session = {{"BaseUrl", server->Origin()}, {"Token", "watch-token"}, {"OrgId", "7"}, {"UserAgent", "test"}};
  qp_testing::WriteFile(world.data / "config.json", Json({{"Config", config.dump()}, {"Session", session.dump()}}).dump());

  auto agent = world.start({});
  auto attaches = [&] { return uploads->AttachBodies(); };
  ASSERT_TRUE(eventually([&] { return attaches().size() >= files.size(); }))
      << agent->Output() << qp_testing::ReadFile(world.log);
  // Nothing more arrives late, and no file is tried again.
  std::this_thread::sleep_for(1s);

  std::map<std::string, Json> byName;
  for (const auto& body : attaches()) {
    Json j = Json::parse(body);
    EXPECT_TRUE(byName.emplace(j["name"].get<std::string>(), j).second) << "attached twice: " << body;
  }
  ASSERT_EQ(byName.size(), files.size());
  std::set<std::int64_t> attachedDocuments;
  for (const auto& [file, want] : files) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(byName.contains(want.first));
    const Json& attach = byName.at(want.first);
    EXPECT_EQ(attach["content_type"], want.second);
    attachedDocuments.insert(attach["document"].get<std::int64_t>());
    EXPECT_FALSE(fs::exists(watched / (fs::path(file).stem().string() + ".url"))) << "an error shortcut";
  }
  // One document per file, each with its file: none left empty.
  auto documents = server->Snapshot().documents;
  EXPECT_EQ(documents.size(), files.size());
  for (const auto& d : documents) EXPECT_TRUE(attachedDocuments.contains(d["id"].get<std::int64_t>())) << d.dump();
  EXPECT_EQ(world.logCount("watch folder upload failed"), 0u);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// A user who watches the whole home folder has only their own files filed: never the agent's
// data or cache, nor the files it writes elsewhere at every start (its link-handler entry and the
// default-application list that names it).
TEST(AgentWatch, TheAgentsOwnFilesAreNeverFiled) {
  auto server = signedInServer();
  auto uploads = fake::InstallUploadRoutes(*server);

  qp_testing::AgentWorld world(QP_AGENT_EXE);
  Json config = {{"WatchConfigs", Json::array({{{"path", world.home.string()}, {"setForm", 1}, {"setStore", 1}}})}};
  Json session = {{"BaseUrl", server->Origin()}, {"Token", "watch-token"}, {"OrgId", "7"}, {"UserAgent", "test"}};
  qp_testing::WriteFile(world.data / "config.json",
                        Json({{"Config", config.dump()}, {"Session", session.dump()}}).dump());

  auto agent = world.start({});
  const fs::path handler = world.home / ".local" / "share" / "applications" / "com.vantorium.quillpost-url.desktop";
  const fs::path mimeApps = world.home / ".config" / "mimeapps.list";
  ASSERT_TRUE(eventually([&] {
    return fs::exists(handler) && fs::exists(mimeApps) &&
           qp_testing::ReadFile(mimeApps).find(handler.filename().string()) != std::string::npos;
  })) << agent->Output()
      << qp_testing::ReadFile(world.log);

  // The user's file comes after the agent's: by the time it is filed, the walk (which visits the
  // dot folders first) has taken anything else it would take.
  qp_testing::WriteFile(world.home / "letter.txt", "Dear Ada");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& d : server->Snapshot().documents) out.insert(d["name"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return names().contains("letter.txt"); }))
      << agent->Output() << qp_testing::ReadFile(world.log);
  EXPECT_EQ(names(), std::set<std::string>{"letter.txt"});

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

}  // namespace
}  // namespace quillpost::app
