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
#include "src/watch/crafted_images_test.h"
#include "src/watch/shortcut.h"
#include "src/watch/watcher.h"
#include "testing/pages/pages.h"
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

// An import whose CSV lies in a watched folder: the CSV is the user's file and is filed; the
// failed-rows file the import writes beside it is the agent's and is not, while the job writes it
// or after. The job is one a user started before, resumed at the sign-in.
TEST(AgentWatch, AnImportsFailedRowsAreNotFiled) {
  auto server = signedInServer();
  auto uploads = fake::InstallUploadRoutes(*server);

  qp_testing::AgentWorld world(QP_AGENT_EXE);
  const fs::path watched = world.tmp / "watched";
  const fs::path csv = watched / "list.csv";
  qp_testing::WriteFile(csv, "Path,DocType\nmissing-1.pdf,INV\nmissing-2.pdf,INV\n");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path failed = watched / ("list-" + id + "-failed.csv");
  qp_testing::WriteFile(world.data / "jobs" / (id + ".json"),
                        Json({{"Line", 1},
                              {"Failed", 0},
                              {"TotalBytes", fs::file_size(csv)},
                              {"CurrentBytes", 0},
                              {"Path", csv.string()},
                              {"BaseURL", server->Origin()},
                              {"OrgID", "7"}})
                            .dump());
  Json config = {{"WatchConfigs", Json::array({{{"path", watched.string()}, {"setForm", 1}, {"setStore", 1}}})}};
  Json session = {{"BaseUrl", server->Origin()}, {"Token", "watch-token"}, {"OrgId", "7"}, {"UserAgent", "test"}};
  qp_testing::WriteFile(world.data / "config.json", Json({{"Config", config.dump()}, {"Session", session.dump()}}).dump());

  auto agent = world.start({});
  auto jobDone = [&] {
    Json job = Json::parse(qp_testing::ReadFile(world.data / "jobs" / (id + ".json")));
    return job["CurrentBytes"] == job["TotalBytes"];
  };
  ASSERT_TRUE(eventually([&] {
    return jobDone() && fs::exists(failed) &&
           qp_testing::ReadFile(failed).find("missing-2.pdf") != std::string::npos;
  })) << agent->Output() << qp_testing::ReadFile(world.log);

  // A file of the user's that comes after, in a folder walked after the failed rows: once it is
  // filed, every pass that could have taken them has.
  qp_testing::WriteFile(watched / "zz" / "letter.txt", "Dear Ada");
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& d : server->Snapshot().documents) out.insert(d["name"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return names().contains("letter.txt"); }))
      << agent->Output() << qp_testing::ReadFile(world.log);
  EXPECT_EQ(names(), (std::set<std::string>{"list.csv", "letter.txt"}));
  EXPECT_FALSE(fs::exists(watch::ShortcutPath(failed.string())));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

// Crafted images in a folder set to read barcodes: a TIFF of eight bytes whose directory offset
// once wrapped the header reader's arithmetic (and crashed the agent at every pass), and images
// whose size only the decoder's own header reading finds (a frame header behind a megabyte of
// comments) or that the reader once misread (a BigTIFF). Each gets an error shortcut with its
// reason, and the agent lives on.
TEST(AgentWatch, CraftedImagesGetAReasonAndTheAgentLives) {
  auto server = signedInServer();
  auto uploads = fake::InstallUploadRoutes(*server);

  qp_testing::AgentWorld world(QP_AGENT_EXE);
  const fs::path watched = world.tmp / "barcodes";
  std::string far = qp_testing::pages::ToJPEG(qp_testing::pages::GrayCanvas(64, 48));
  far = watch::crafted::WithJpegSize(far, 8000, 8000);
  std::string comments;
  while (comments.size() <= (std::size_t{1} << 20)) comments += watch::crafted::Comment(65000);
  far = watch::crafted::WithSegments(far, comments);
  const std::string pixels(64, '\x80');
  namespace crafted = watch::crafted;
  const std::string bigTiff = crafted::Tiff(
      {.big = true},
      crafted::GreyEntries({.big = true}, {256, crafted::kLong, 8000}, {257, crafted::kLong, 8000}, pixels.size()),
      pixels);
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      // name: content, and the start of the reason (after the path, for a wrapped error)
      {"crash.tif", {std::string("II*\0\xFE\xFF\xFF\xFF", 8), "Failed to upload: "}},
      {"crash-mm.tif", {std::string("MM\0*\xFF\xFF\xFF\xFF", 8), "Failed to upload: "}},
      {"far.jpg", {far, "Image too large to read barcodes: 8000 x 8000 pixels\nAttempts: 1"}},
      {"big.tif", {bigTiff, "Image too large to read barcodes: 8000 x 8000 pixels\nAttempts: 1"}},
  };
  for (const auto& [name, file] : files) qp_testing::WriteFile(watched / name, file.first);
  Json config = {{"WatchConfigs", Json::array({{{"path", watched.string()}, {"setForm", 1}, {"decodeBarcodes", true}}})}};
  Json session = {{"BaseUrl", server->Origin()}, {"Token", "watch-token"}, {"OrgId", "7"}, {"UserAgent", "test"}};
  qp_testing::WriteFile(world.data / "config.json", Json({{"Config", config.dump()}, {"Session", session.dump()}}).dump());

  auto agent = world.start({});
  auto reason = [&](const std::string& name) { return watch::ReadLinkState(watch::ShortcutPath((watched / name).string())).Msg; };
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, file] : files) {
      if (reason(name).empty()) return false;
    }
    return true;
  })) << agent->Output() << qp_testing::ReadFile(world.log);
  for (const auto& [name, file] : files) {
    EXPECT_TRUE(reason(name).starts_with(file.second)) << name << ": " << reason(name);
    EXPECT_NE(reason(name).find("Attempts: 1"), std::string::npos) << name << ": " << reason(name);
  }
  EXPECT_TRUE(server->Snapshot().documents.empty());
  EXPECT_FALSE(agent->Ends(std::chrono::milliseconds(0))) << agent->Output();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
}

}  // namespace
}  // namespace quillpost::app
