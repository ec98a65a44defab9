#include "src/watch/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sablekit/base/url.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "src/watch/crafted_images_test.h"
#include "src/watch/image_size.h"
#include "src/watch/shortcut.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/pages/pages.h"
#include "testing/pdfs/pdfs.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"
#include "testing/symbols/library_symbols.h"

namespace quillpost::watch {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
namespace pdfs = qp_testing::pdfs;
namespace log = sablekit::log;
using namespace std::chrono_literals;
using sablekit::base::Json;

using Capture = qp_testing::LogRecords;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fake::FakeServer::Start().value();
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
    });
    routes = fake::InstallUploadRoutes(*server);
    session = sablekit::session::Session{server->Origin(), "tok", "org", "ua"};
    sablekit::uploads::Options options;
    options.FreeSpace = [this](const fs::path&) -> sablekit::base::Result<std::uint64_t> { return freeSpace.load(); };
    auto q = sablekit::uploads::Queue::New(tmp / "queue", session, 1, std::move(options));
    ASSERT_TRUE(q) << q.error().Message();
    queue = std::move(*q);
    fs::create_directories(in);
    setUp(watcher);
  }

  void setUp(Watcher& w) {
    w.Session = [this]() -> std::optional<sablekit::session::Session> {
      ++sessionCalls;
      if (!signedIn) return std::nullopt;
      return session;
    };
    w.Queue = [this]() -> EnqueueFn {
      if (!signedIn) return {};
      return [this](const sablekit::base::Context& c,
                    const sablekit::uploads::Data& d) -> sablekit::base::Result<std::string> {
        {
          std::lock_guard lock(mu);
          if (!refuseQueue.empty() && d.Name == refuseQueue) {
            refuseQueue.clear();
            return sablekit::base::Fail("disk full");
          }
          queued.push_back(d);
        }
        return queue->EnqueueData(c, d);
      };
    };
    w.QueueFile = [this]() -> FileEnqueueFn {
      if (!signedIn) return {};
      return [this](const sablekit::base::Context& c, const sablekit::uploads::Request& r) {
        EXPECT_TRUE(r.DoNotDelete) << "the folder decides about deleting its files";
        // What the watcher hands over, as it hands it: the queue would fill in a missing name or
        // type from the path, which would hide a watcher that forgot them.
        sablekit::uploads::Data d;
        d.Document = r.Document;
        d.Name = r.Name;
        d.ContentType = r.ContentType;
        d.Bytes = qp_testing::ReadFile(r.Path);
        {
          std::lock_guard lock(mu);
          queued.push_back(d);
        }
        return queue->Enqueue(c, r);
      };
    };
    w.Room = [this](std::uint64_t bytes) { return queue->Room(bytes); };
    w.Console = [this](const std::string& text) {
      std::lock_guard lock(mu);
      console.push_back(text);
    };
    w.OpenURL = [this](const std::string& address) -> sablekit::base::Result<void> {
      std::lock_guard lock(mu);
      opened.push_back(address);
      return {};
    };
    w.Log = log::Logger(capture);
  }

  void configure(Watcher& w, Json folder) {
    if (!folder.contains("path")) folder["path"] = in.string();
    w.SetConfig(Json{{"WatchConfigs", Json::array({folder})}}.dump());
  }

  // One pass, a full interval after the previous one.
  void pass(Watcher& w) {
    clock.Advance(15s);
    w.Pass(ctx);
  }

  std::vector<Json> documents() { return server->Snapshot().documents; }
  // In a data folder of its own: the state file's folder is never watched.
  std::string stateFile() {
    fs::create_directories(tmp / "data");
    return (tmp / "data" / "watch-state.json").string();
  }
  // The page counts of the queued jobs, in the order queued.
  std::vector<std::int64_t> queuedPages() {
    std::vector<std::string> jobs;
    for (const auto& e : fs::directory_iterator(queue->Root())) {
      if (!e.path().filename().string().starts_with(".")) jobs.push_back(e.path().string());
    }
    std::sort(jobs.begin(), jobs.end());
    std::vector<std::int64_t> out;
    for (const auto& j : jobs) out.push_back(Json::parse(qp_testing::ReadFile(fs::path(j) / "job.json"))["pages"]);
    return out;
  }
  // What was handed to the queue since the last call.
  std::vector<sablekit::uploads::Data> takeQueued() {
    std::lock_guard lock(mu);
    return std::exchange(queued, {});
  }
  // The jobs in the queue folder under this file name.
  int queuedJobs(const std::string& name) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(queue->Root())) {
      if (e.path().filename().string().starts_with(".")) continue;
      n += Json::parse(qp_testing::ReadFile(e.path() / "job.json"))["name"] == name;
    }
    return n;
  }
  std::vector<std::string> queuedNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& d : queued) out.push_back(d.Name);
    return out;
  }

  qp_testing::TempDir tmp;
  fs::path in = tmp / "in";
  std::unique_ptr<fake::FakeServer> server;
  std::shared_ptr<fake::UploadRoutes> routes;
  sablekit::session::Session session;
  std::unique_ptr<sablekit::uploads::Queue> queue;
  // Files settle by their real modification times, judged on this clock: an hour ahead, so that a
  // loaded machine's slow test never finds the files it just wrote "newer" than the watcher's now.
  sablekit::base::FakeClock clock{std::chrono::system_clock::now() + 1h};
  sablekit::base::Context ctx = sablekit::base::Context::Background();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::atomic<bool> signedIn{true};
  // What the queue's disk has free.
  std::atomic<std::uint64_t> freeSpace{std::uint64_t{1} << 40};
  std::string refuseQueue;  // guarded by mu; a file name whose next enqueue fails
  std::atomic<int> sessionCalls{0};
  Watcher watcher{clock};

  std::mutex mu;
  std::vector<sablekit::uploads::Data> queued;
  std::vector<std::string> console;
  std::vector<std::string> opened;
};

TEST_F(WatcherTest, TakesAFileAtTheSecondPassThatSeesItUnchanged) {
  configure(watcher, {{"setForm", "4"}, {"setStore", 3}});
  qp_testing::WriteFile(in / "Invoice.PDF", "%PDF-1.4 /Type /Page /Type /Page\n");

  pass(watcher);
  EXPECT_TRUE(documents().empty()) << "first sight is not taken";
  pass(watcher);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["name"], "Invoice.pdf");
  EXPECT_EQ(docs[0]["type"], 4);
  EXPECT_EQ(docs[0]["store"], 3);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].Document, docs[0]["id"].get<std::int64_t>());
    EXPECT_EQ(queued[0].Name, "Invoice.pdf");
    EXPECT_EQ(queued[0].ContentType, "application/pdf");
    EXPECT_EQ(queued[0].Bytes, "%PDF-1.4 /Type /Page /Type /Page\n");
    EXPECT_EQ(console, std::vector<std::string>{"Uploading " + (in / "Invoice.PDF").string()});
  }
  EXPECT_EQ(queuedPages(), std::vector<std::int64_t>{2});

  pass(watcher);
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u) << "a done file is not taken again";

  // The queue really delivers the bytes to the server.
  ASSERT_TRUE(queue->Step(ctx));
  EXPECT_EQ(routes->AttachedByName().count("Invoice.pdf"), 1u) << "under the document's name";
}

TEST_F(WatcherTest, WaitsForFilesToSettle) {
  configure(watcher, Json::object());
  qp_testing::WriteFile(in / "grow.txt", "a");
  pass(watcher);
  qp_testing::WriteFile(in / "grow.txt", "ab");
  pass(watcher);
  EXPECT_TRUE(documents().empty()) << "still growing";
  pass(watcher);
  ASSERT_EQ(documents().size(), 1u);

  // A file stable across passes but written "just now" on the watcher's clock waits.
  qp_testing::WriteFile(in / "fresh.txt", "x");
  // (a minute after the watcher's now: still ahead of it after both passes)
  fs::last_write_time(in / "fresh.txt", fs::file_time_type::clock::from_sys(clock.Now() + 1min));
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u);
}

TEST_F(WatcherTest, WhatTheWalkPassesOver) {
  configure(watcher, {{"filter", R"(\.pdf$)"}});
  for (const char* name : {".hidden.pdf", "a.URL", "b.url", ".sub/x.pdf", "a.pdf", "a.tif", "sub/deep/y.pdf"})
    qp_testing::WriteFile(in / name, "data");
  ASSERT_EQ(::mkfifo((in / "pipe.pdf").c_str(), 0600), 0);
  pass(watcher);
  pass(watcher);
  std::vector<std::string> names;
  for (const auto& d : documents()) names.push_back(d["name"]);
  // Walk order: a folder's entries by byte order, a sub-folder's contents right after it.
  EXPECT_EQ(names, (std::vector<std::string>{"x.pdf", "a.pdf", "y.pdf"}));
}

// A link is read only when it leads to a file inside the watched folder, and nothing in the
// agent's own folders is ever read, whatever path leads there: a file dropped into a shared scan
// folder must not be able to have the sign-in token uploaded.
TEST_F(WatcherTest, LinksAndTheAgentsOwnPaths) {
  // The user watches a folder that holds everything: the agent's folders, scans, and links.
  const fs::path home = tmp / "home";
  const fs::path data = home / "data";
  const fs::path cache = home / "cache";
  qp_testing::WriteFile(data / "config.json", "{\"Session\": \"token\"}");
  qp_testing::WriteFile(cache / "Scan-1.jpg", "page");
  qp_testing::WriteFile(tmp / "private.pdf", "someone else's file");
  qp_testing::WriteFile(home / "scans" / "real.pdf", "scan");
  watcher.StateFile = (data / "watch-state.json").string();
  // A file the agent writes outside its folders counts as its own too.
  const fs::path entry = home / "applications" / "agent-url.desktop";
  qp_testing::WriteFile(entry, "[Desktop Entry]");
  watcher.OwnPaths = {cache, entry};
  struct Case {
    const char* link;
    fs::path target;
  } links[] = {
      {"scans/inside.pdf", home / "scans" / "real.pdf"},  // read
      {"scans/outside.pdf", tmp / "private.pdf"},         // leads out of the watched folder
      {"scans/settings.pdf", data / "config.json"},       // into the agent's data
      {"scans/cached.jpg", cache / "Scan-1.jpg"},         // into its cache
      {"scans/dangling.pdf", home / "scans" / "gone.pdf"}, {"scans/data", data},
  };
  for (const auto& c : links) fs::create_symlink(c.target, home / c.link);
  // A shared folder whose link leads out of it.
  fs::create_directories(tmp / "shared");
  fs::create_symlink(tmp / "private.pdf", tmp / "shared" / "out.pdf");

  watcher.SetConfig(Json{{"WatchConfigs", {{{"path", home.string()}}, {{"path", (tmp / "shared").string()}}}}}.dump());
  pass(watcher);
  pass(watcher);
  std::vector<std::string> sent;
  {
    std::lock_guard lock(mu);
    for (const auto& d : queued) sent.push_back(d.Name + ": " + d.Bytes);
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"inside.pdf: scan", "real.pdf: scan"}));
  EXPECT_EQ(capture->Count("watch folder link not followed"), 2) << "the two links out, once each";
  pass(watcher);
  EXPECT_EQ(capture->Count("watch folder link not followed"), 2);
}

// The files the agent writes beside the user's (an import's failed rows) are never filed: not
// while they grow, not once they are still, not through a link, not as a folder of their own.
TEST_F(WatcherTest, FilesTheAgentWritesBesideTheUsersAreNeverFiled) {
  watcher.OwnFile = [](const std::string& path) { return path.ends_with("-failed.csv"); };
  const fs::path failed = in / "list-0123-failed.csv";
  qp_testing::WriteFile(in / "list.csv", "Path\nmissing.pdf\n");
  qp_testing::WriteFile(failed, "Path,Reason\n");
  fs::create_symlink(failed, in / "rows.csv");
  configure(watcher, {});
  for (int i = 0; i < 3; ++i) {
    pass(watcher);
    pass(watcher);
    std::ofstream(failed, std::ios::app) << "missing.pdf,File not found\n";
  }
  pass(watcher);
  pass(watcher);
  std::vector<std::string> names;
  for (const auto& d : documents()) names.push_back(d["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"list.csv"});
  EXPECT_EQ(capture->Count("watch folder entry skipped"), 2) << "the file and the link, once each";

  configure(watcher, {{"path", failed.string()}});
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u);
}

// A watched folder that is a link is followed; a tree deeper than the walk goes is reported once.
TEST_F(WatcherTest, LinkedRootAndTooDeepTrees) {
  fs::path real = tmp / "real";
  qp_testing::WriteFile(real / "a.pdf", "a");
  fs::path deep = real;
  for (int i = 0; i < 130; ++i) deep /= "d";
  qp_testing::WriteFile(deep / "deep.pdf", "deep");
  fs::create_symlink(real, tmp / "linked");
  configure(watcher, {{"path", (tmp / "linked").string()}});
  pass(watcher);
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(queuedNames(), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(capture->Count("watch folder too deep; not entered"), 1);
}

// A file far larger than memory should hold goes to the queue by its path and is never read
// whole by the watcher.
TEST_F(WatcherTest, HugeFilesAreQueuedByPath) {
  configure(watcher, Json::object());
  auto file = in / "huge.tif";
  { std::ofstream out(file); }
  fs::resize_file(file, (std::uintmax_t{1} << 30) + (100u << 20));  // sparse: costs no disk
  std::vector<sablekit::uploads::Request> requests;
  watcher.QueueFile = [&]() -> FileEnqueueFn {
    return [&](const sablekit::base::Context&,
               const sablekit::uploads::Request& r) -> sablekit::base::Result<std::string> {
      requests.push_back(r);
      return std::string("job");
    };
  };
  pass(watcher);
  pass(watcher);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, file.string());
  EXPECT_EQ(requests[0].Document, documents().at(0)["id"].get<std::int64_t>());
  EXPECT_FALSE(fs::exists(ShortcutPath(file.string()))) << "no error";
}

TEST_F(WatcherTest, InvalidFilterSkipsOnlyItsFolder) {
  fs::create_directories(tmp / "other");
  qp_testing::WriteFile(in / "a.pdf", "data");
  qp_testing::WriteFile(tmp / "other" / "b.pdf", "data");
  watcher.SetConfig(
      Json{{"WatchConfigs", {{{"path", in.string()}, {"filter", "["}}, {{"path", (tmp / "other").string()}}}}}.dump());
  pass(watcher);
  pass(watcher);
  ASSERT_EQ(documents().size(), 1u);
  EXPECT_EQ(documents()[0]["name"], "b.pdf");
  EXPECT_EQ(capture->Count("watch folder filter is not a valid pattern"), 1);
}

// A folder that cannot be walked is reported once, not at every pass: again only when what is
// wrong changes, and once more when it is put right.
TEST_F(WatcherTest, SetUpErrorsAreSaidOnceEach) {
  const fs::path missing = tmp / "later";
  auto set = [&](const std::string& filter) {
    watcher.SetConfig(
        Json{{"WatchConfigs", {{{"path", missing.string()}}, {{"path", in.string()}, {"filter", filter}}}}}.dump());
  };
  auto said = [&](const std::string& message) {
    std::vector<std::string> out;
    for (const auto& r : capture->With(message))
      out.push_back(qp_testing::AttrText(r, "folder") + ": " + qp_testing::AttrText(r, "error"));
    return out;
  };
  set("[");
  for (int i = 0; i < 4; ++i) pass(watcher);
  EXPECT_EQ(said("watch folder not found"),
            std::vector<std::string>{missing.string() + ": stat " + missing.string() + ": No such file or directory"});
  EXPECT_EQ(said("watch folder filter is not a valid pattern"),
            std::vector<std::string>{in.string() + ": missing ]: ["});

  set("[");  // the same settings again: nothing new to say
  pass(watcher);
  set("(");  // another mistake
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(said("watch folder filter is not a valid pattern").size(), 2u);

  fs::create_directories(missing);
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(said("watch folder available again"), std::vector<std::string>{missing.string() + ": "});
  fs::remove(missing);
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(said("watch folder not found").size(), 2u);
  EXPECT_EQ(capture->Count("watch folder filter is not a valid pattern"), 2);
}

// The log names every file the watcher filed, with its document, and every file that failed.
TEST_F(WatcherTest, TheLogNamesEachFileFiledOrFailed) {
  configure(watcher, Json::object());
  qp_testing::WriteFile(in / "a.pdf", "a");
  qp_testing::WriteFile(in / "b.pdf", "b");
  {
    std::lock_guard lock(mu);
    refuseQueue = "b.pdf";
  }
  watcher.QueueFile = nullptr;  // queued as bytes, so the refusal applies
  pass(watcher);
  pass(watcher);
  auto filed = capture->With("watch folder file filed");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(qp_testing::AttrText(filed[0], "file"), (in / "a.pdf").string());
  ASSERT_EQ(documents().size(), 2u);
  EXPECT_EQ(qp_testing::AttrText(filed[0], "document"), std::to_string(documents()[0]["id"].get<std::int64_t>()));
  auto failed = capture->With("watch folder upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(qp_testing::AttrText(failed[0], "file"), (in / "b.pdf").string());
}

TEST_F(WatcherTest, NothingHappensWhileSignedOut) {
  configure(watcher, Json::object());
  qp_testing::WriteFile(in / "a.pdf", "data");
  signedIn = false;
  pass(watcher);
  pass(watcher);
  EXPECT_TRUE(documents().empty());
  EXPECT_TRUE(server->Requests().empty());
  signedIn = true;
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u);
}

TEST_F(WatcherTest, EmptyConfigStopsWatching) {
  configure(watcher, Json::object());
  qp_testing::WriteFile(in / "a.pdf", "data");
  pass(watcher);
  for (const char* text : {"", R"({"WatchConfigs": []})", "not json"}) {
    watcher.SetConfig(text);
    pass(watcher);
    pass(watcher);
  }
  EXPECT_TRUE(documents().empty());
}

TEST_F(WatcherTest, FinishingTouches) {
  struct Case {
    const char* name;
    Json folder;
    bool keeps_file;
    bool shortcut;
    bool opens;
  } cases[] = {
      {"nothing", Json::object(), true, false, false},
      {"shortcut", {{"createShortcut", true}}, true, true, false},
      {"delete wins over shortcut", {{"createShortcut", true}, {"deleteOnSync", true}}, false, false, false},
      {"open", {{"openOnSync", true}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = in / (std::string(c.name) + ".pdf");
    configure(watcher, c.folder);
    qp_testing::WriteFile(file, "data");
    pass(watcher);
    pass(watcher);
    auto docs = documents();
    ASSERT_FALSE(docs.empty());
    auto address = server->Origin() + "/documents?doc=" + std::to_string(docs.back()["id"].get<std::int64_t>());
    EXPECT_EQ(fs::exists(file), c.keeps_file);
    auto shortcut = ShortcutPath(file.string());
    EXPECT_EQ(fs::exists(shortcut), c.shortcut);
    if (c.shortcut) {
      EXPECT_EQ(qp_testing::ReadFile(shortcut), "[InternetShortcut]\r\nURL=" + address + "\r\n");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(!opened.empty() && opened.back() == address, c.opens);
    opened.clear();
  }
}

// A file that the queue's disk has no room for gets no document until there is room: nothing is
// left empty on the server meanwhile, nor for ever when the file goes before then.
TEST_F(WatcherTest, NoDocumentForAFileTheDiskHasNoRoomFor) {
  configure(watcher, Json::object());
  auto kept = in / "kept.pdf", gone = in / "gone.pdf";
  qp_testing::WriteFile(kept, "a page");
  qp_testing::WriteFile(gone, "a page");
  freeSpace = sablekit::uploads::kDiskReserve + 3;  // short of each file's six bytes
  pass(watcher);
  pass(watcher);
  EXPECT_TRUE(documents().empty()) << documents().size() << " documents made for files that were not queued";
  EXPECT_EQ(ReadLinkState(ShortcutPath(kept.string())).Msg,
            "Failed to upload: " + kept.string() + "\nError: " + sablekit::uploads::DiskNearlyFull().Message() +
                "\nAttempts: 1");

  fs::remove(gone);
  freeSpace = std::uint64_t{1} << 40;
  pass(watcher);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["name"], "kept.pdf");
  EXPECT_EQ(queuedJobs("kept.pdf"), 1);
  EXPECT_FALSE(fs::exists(ShortcutPath(kept.string())));
}

TEST_F(WatcherTest, DeleteKeepsAFileChangedAfterItWasRead) {
  configure(watcher, {{"deleteOnSync", true}});
  auto file = in / "a.pdf";
  qp_testing::WriteFile(file, "first");
  pass(watcher);
  // The upload queue is where the change lands: between the take and the delete.
  watcher.QueueFile = [this, file]() -> FileEnqueueFn {
    return [this, file](const sablekit::base::Context& c, const sablekit::uploads::Request& r) {
      qp_testing::WriteFile(file, "second, longer");
      return queue->Enqueue(c, r);
    };
  };
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u);
  EXPECT_EQ(qp_testing::ReadFile(file), "second, longer");
}

TEST_F(WatcherTest, SyncDirMirrorsSubFolders) {
  configure(watcher, {{"syncDir", true}});
  qp_testing::WriteFile(in / "A" / "B" / "deep.pdf", "x");
  qp_testing::WriteFile(in / "top.pdf", "x");
  pass(watcher);
  pass(watcher);
  auto model = server->Snapshot();
  ASSERT_EQ(model.folders.size(), 2u);
  EXPECT_EQ(model.folders[0].name, "A");
  EXPECT_EQ(model.folders[1].name, "B");
  EXPECT_EQ(model.folders[1].parent, model.folders[0].id);
  ASSERT_EQ(model.documents.size(), 2u);
  EXPECT_EQ(model.documents[0]["name"], "deep.pdf");
  EXPECT_EQ(model.documents[0]["folder"], model.folders[1].id);
  EXPECT_EQ(model.documents[1]["name"], "top.pdf");
  EXPECT_FALSE(model.documents[1].contains("folder"));
}

TEST_F(WatcherTest, ShortcutsDecideWhatIsTaken) {
  auto origin = server->Origin();
  struct Case {
    const char* name;
    bool append;
    std::string shortcut;        // address in the shortcut beforehand
    std::int64_t want_document;  // -1: not taken; 0: a new document
  } cases[] = {
      {"doc link", false, origin + "/documents?doc=42", -1},
      {"append to linked doc", true, origin + "/documents?doc=42", 42},
      {"append held by error", true, ErrorAddress(origin, "boom", 1), -1},
      {"unreadable holds", false, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = in / (std::string(c.name) + ".pdf");
    qp_testing::WriteFile(file, "data");
    auto shortcut = ShortcutPath(file.string());
    if (c.shortcut.empty()) {
      fs::create_directories(shortcut);  // a folder in its place cannot be read
    } else {
      qp_testing::WriteFile(shortcut, ShortcutText(c.shortcut));
    }
    configure(watcher, {{"appendSameFile", c.append}});
    {
      std::lock_guard lock(mu);
      queued.clear();
    }
    auto before = documents().size();
    pass(watcher);
    pass(watcher);
    std::lock_guard lock(mu);
    if (c.want_document < 0) {
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].Document, c.want_document);
      EXPECT_EQ(documents().size(), before) << "no document is made for an append";
    }
    fs::remove_all(file);
    fs::remove_all(shortcut);
  }
}

TEST_F(WatcherTest, FailureLadder) {
  configure(watcher, {{"maxAttempts", "3"}, {"alertMaxAttempts", true}});
  server->Script("POST", "/api/documents", fake::Fault{.status = 500});
  auto file = in / "a.pdf";
  auto shortcut = ShortcutPath(file.string());
  qp_testing::WriteFile(file, "data");
  auto attempts = [&] { return server->Requests("POST", "/api/documents").size(); };

  pass(watcher);
  pass(watcher);
  ASSERT_EQ(attempts(), 1u);
  auto text = qp_testing::ReadFile(shortcut);
  auto prefix = "[InternetShortcut]\r\nURL=" + server->Origin() +
                "/error?msg=" + sablekit::base::QueryEscape("Failed to upload: " + file.string() + "\nError: ");
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with("%0AAttempts%3A+1\r\n")) << text;
  EXPECT_EQ(capture->Count("watch folder upload failed"), 1);

  // Waits measured from the shortcut's time: 2 s after the first failure, 4 s after the second.
  struct Step {
    std::chrono::seconds advance;
    std::size_t want_attempts;
  } steps[] = {{1s, 1}, {1s, 2}, {3s, 2}, {1s, 3}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    watcher.Pass(ctx);
    EXPECT_EQ(attempts(), s.want_attempts) << "after " << s.advance.count() << " s";
  }
  EXPECT_EQ(ReadLinkState(shortcut).Attempts, 3);
  auto alerts = server->Snapshot().email_alerts;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["Subject"], "Folder Watcher Max Attempts");
  EXPECT_TRUE(alerts[0]["Body"].get<std::string>().starts_with("Failed to upload: " + file.string()));

  // At the limit the file is left alone for good.
  server->ClearFaults();
  for (int i = 0; i < 3; ++i) pass(watcher);
  clock.Advance(2h);
  pass(watcher);
  EXPECT_EQ(attempts(), 3u);
  EXPECT_EQ(server->Snapshot().email_alerts.size(), 1u);
}

// The shortcuts show the agent's own icon, a file in its data folder: never a path of another
// system.
TEST_F(WatcherTest, ShortcutsShowTheAgentsIcon) {
  watcher.StateFile = stateFile();
  configure(watcher, Json::object());
  server->Script("POST", "/api/documents", fake::Fault{.status = 500});
  auto file = in / "a.pdf";
  qp_testing::WriteFile(file, "data");
  pass(watcher);
  pass(watcher);
  const auto icon = tmp / "data" / "quillpost.png";
  auto text = qp_testing::ReadFile(ShortcutPath(file.string()));
  EXPECT_TRUE(text.ends_with("%0AAttempts%3A+1\r\nIconIndex=0\r\nIconFile=" + icon.string() + "\r\n")) << text;
  ASSERT_TRUE(fs::exists(icon));
  auto png = sablekit::pipeline::DecodeImage(qp_testing::ReadFile(icon));
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(sablekit::pipeline::Bounds(*png).Width(), 64);
  EXPECT_EQ(sablekit::pipeline::Bounds(*png).Height(), 64);
}

// A queue that cannot store files (a full disk) fails attempt after attempt: every retry uses the
// document the first attempt made, also after a restart.
TEST_F(WatcherTest, RetriesReuseTheDocumentMadeForTheFile) {
  watcher.StateFile = stateFile();
  configure(watcher, Json::object());
  auto file = in / "a.pdf";
  qp_testing::WriteFile(file, "data");
  std::atomic<int> refusals{3};
  auto full = [&]() -> FileEnqueueFn {
    return [&](const sablekit::base::Context& c,
               const sablekit::uploads::Request& r) -> sablekit::base::Result<std::string> {
      if (refusals > 0) {
        --refusals;
        return sablekit::base::Fail(sablekit::base::Error::FromErrno(ENOSPC, "write", "payload"));
      }
      return queue->Enqueue(c, r);
    };
  };
  watcher.QueueFile = full;
  pass(watcher);
  pass(watcher);
  for (int i = 0; i < 2; ++i) {
    clock.Advance(1h);
    pass(watcher);
  }
  EXPECT_EQ(refusals, 0);
  ASSERT_EQ(documents().size(), 1u);

  Watcher again(clock);
  setUp(again);
  again.StateFile = watcher.StateFile;
  configure(again, Json::object());
  clock.Advance(1h);
  pass(again);
  pass(again);
  ASSERT_EQ(documents().size(), 1u) << "one document for the file, across the retries and a restart";
  EXPECT_EQ(queuedNames(), std::vector<std::string>{"a.pdf"});
  std::lock_guard lock(mu);
  EXPECT_EQ(queued[0].Document, documents()[0]["id"].get<std::int64_t>());
}

// Stopping the agent in the middle of an upload is not a failed attempt: no error shortcut is
// written and a file's earlier attempts stay as they were.
TEST_F(WatcherTest, AStopIsNotAFailure) {
  const std::string origin = server->Origin();
  for (int earlier : {0, 2}) {
    SCOPED_TRACE("earlier failures: " + std::to_string(earlier));
    auto file = in / ("f" + std::to_string(earlier) + ".pdf");
    qp_testing::WriteFile(file, "data");
    auto shortcut = ShortcutPath(file.string());
    if (earlier > 0) {
      qp_testing::WriteFile(shortcut, ShortcutText(ErrorAddress(origin, "boom", earlier)));
      fs::last_write_time(shortcut, fs::file_time_type::clock::now() - 24h);
    }
    Watcher w(clock);
    setUp(w);
    configure(w, Json::object());
    auto [stopCtx, stop] = sablekit::base::WithCancel(sablekit::base::Context::Background());
    w.QueueFile = [&, stop = stop]() -> FileEnqueueFn {
      return [&, stop](const sablekit::base::Context& c,
                       const sablekit::uploads::Request&) -> sablekit::base::Result<std::string> {
        stop();
        return sablekit::base::Fail(*c.Err());
      };
    };
    clock.Advance(15s);
    w.Pass(stopCtx);
    clock.Advance(15s);
    w.Pass(stopCtx);
    if (earlier == 0) {
      EXPECT_FALSE(fs::exists(shortcut));
    } else {
      EXPECT_EQ(ReadLinkState(shortcut).Attempts, earlier);
    }
    EXPECT_EQ(capture->Count("watch folder upload failed"), 0);
    fs::remove(file);
    fs::remove(shortcut);
  }
}

TEST_F(WatcherTest, RetryAfterFailureSucceedsAndClearsTheError) {
  configure(watcher, Json::object());
  auto file = in / "a.pdf";
  qp_testing::WriteFile(file, "data");
  signedIn = true;
  server->Script("POST", "/api/documents", fake::Fault{.status = 503, .times = 1});
  pass(watcher);
  pass(watcher);
  ASSERT_TRUE(fs::exists(ShortcutPath(file.string())));
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u);
  EXPECT_FALSE(fs::exists(ShortcutPath(file.string())));
}

// Runs a watcher's loop on its own thread; each Next() lets one interval pass and waits for the
// pass it starts to end.
class Loop {
 public:
  Loop(Watcher& w, sablekit::base::FakeClock& clock) : clock_(clock) {
    auto [c, cancel] = sablekit::base::WithCancel(sablekit::base::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    thread_ = std::jthread([&w, this] { w.Run(ctx_); });
    EXPECT_TRUE(clock_.WaitForTimers(1)) << "first pass";
  }
  ~Loop() {
    cancel_();
    thread_.join();
  }
  void Next() {
    clock_.Advance(15s);
    EXPECT_TRUE(clock_.WaitForTimers(1)) << "next pass";
  }

 private:
  sablekit::base::FakeClock& clock_;
  sablekit::base::Context ctx_ = sablekit::base::Context::Background();
  std::function<void()> cancel_;
  std::jthread thread_;
};

TEST_F(WatcherTest, RestartDoesNotUploadAgain) {
  auto state = stateFile();
  configure(watcher, Json::object());
  watcher.StateFile = state;
  qp_testing::WriteFile(in / "a.pdf", "data");
  qp_testing::WriteFile(in / std::string("\xff\xfe.pdf"), "odd name");
  {
    Loop loop(watcher, clock);
    loop.Next();
  }
  ASSERT_EQ(documents().size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = DecodeState(qp_testing::ReadFile(state));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->count((in / "a.pdf").string()), 1u);
  EXPECT_EQ(saved->count((in / std::string("\xff\xfe.pdf")).string()), 1u) << "a name that is not UTF-8 too";

  Watcher again(clock);
  setUp(again);
  again.StateFile = state;
  configure(again, Json::object());
  {
    Loop loop(again, clock);
    loop.Next();
    loop.Next();
  }
  EXPECT_EQ(documents().size(), 2u);
}

// After a crash while a new version of a file was being queued into its document, a job of an
// earlier version of the same file (waiting, or sent and noted) does not count as this one's.
TEST_F(WatcherTest, AnEarlierVersionsJobIsNotTakenForTheInterruptedOne) {
  const auto file = in / "a.pdf";
  qp_testing::WriteFile(file, "version 2");
  auto now = StampOf(file.string()).value();
  Stamp earlier = now;
  earlier.Size = 9000;
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "the earlier job was sent" : "the earlier job waits");
    for (const auto& e : fs::directory_iterator(queue->Root())) {
      if (!e.path().filename().string().starts_with(".worker")) fs::remove_all(e.path());  // the last case's jobs
    }
    sablekit::uploads::Data old{.Document = 41, .Name = "a.pdf", .ContentType = "application/pdf", .Bytes = "v1"};
    old.Meta = {{std::string(sablekit::uploads::kSourceMeta), FileSource(file.string(), earlier)}};
    ASSERT_TRUE(queue->EnqueueData(ctx, old));
    if (sent) {
      ASSERT_TRUE(queue->Step(ctx).value_or(false));
    }
    auto state = stateFile();
    fs::remove(state);
    {
      StateLog log;
      ASSERT_TRUE(log.Open(state));
      ASSERT_TRUE(log.Put(file.string(), Entry{now, 41, Phase::kQueuing}));
    }
    Watcher restarted(clock);
    setUp(restarted);
    restarted.StateFile = state;
    restarted.UploadRoot = (tmp / "queue").string();
    configure(restarted, Json::object());
    takeQueued();
    pass(restarted);
    pass(restarted);
    auto queuedNow = takeQueued();
    ASSERT_EQ(queuedNow.size(), 1u) << "the new version is queued";
    EXPECT_EQ(queuedNow[0].Document, 41) << "into the document made for it";
    EXPECT_EQ(queuedNow[0].Bytes, "version 2");
    EXPECT_TRUE(documents().empty());
    pass(restarted);
    EXPECT_TRUE(takeQueued().empty()) << "and only once";
  }
}

TEST_F(WatcherTest, CorruptStateFileStartsEmpty) {
  auto state = stateFile();
  qp_testing::WriteFile(in / "a.pdf", "data");
  qp_testing::WriteFile(state, "{\"" + (in / "a.pdf").string() + "\": {\"size\": 4, \"mod\"");
  watcher.StateFile = state;
  configure(watcher, Json::object());
  {
    Loop loop(watcher, clock);
    loop.Next();
  }
  EXPECT_EQ(documents().size(), 1u);
  EXPECT_TRUE(DecodeState(qp_testing::ReadFile(state)));
}

TEST_F(WatcherTest, DeletedDoneFilesLeaveTheStateFile) {
  auto state = stateFile();
  watcher.StateFile = state;
  configure(watcher, Json::object());
  qp_testing::WriteFile(in / "a.pdf", "data");
  pass(watcher);
  pass(watcher);
  fs::remove(in / "a.pdf");
  qp_testing::WriteFile(in / "b.pdf", "data");
  pass(watcher);
  pass(watcher);
  auto saved = DecodeState(qp_testing::ReadFile(state));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->begin()->first, (in / "b.pdf").string());
}

TEST_F(WatcherTest, TriggerAndSetConfigWakeTheLoopAtOnce) {
  // The fake clock stands still below, so only wake-ups can start passes.
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 2000 && documents().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return documents().size();
  };
  configure(watcher, Json::object());
  Loop loop(watcher, clock);
  qp_testing::WriteFile(in / "a.pdf", "data");
  loop.Next();  // first sight
  clock.Advance(3s);
  watcher.Trigger();
  EXPECT_EQ(waitFor(1), 1u);
  EXPECT_TRUE(clock.WaitForTimers(1));

  qp_testing::WriteFile(tmp / "other" / "b.pdf", "data");
  clock.Advance(3s);
  int before = sessionCalls;
  watcher.SetConfig(Json{{"WatchConfigs", {{{"path", (tmp / "other").string()}}}}}.dump());
  for (int i = 0; i < 2000 && sessionCalls == before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(sessionCalls, before) << "SetConfig started a pass";
  EXPECT_TRUE(clock.WaitForTimers(1));  // that pass, the first sight of b.pdf, ended
  EXPECT_EQ(documents().size(), 1u);
  watcher.Trigger();
  EXPECT_EQ(waitFor(2), 2u);
}

// A small page image carrying one Code 128 symbol, or none.
// Forgets this process's peak resident size, so that the next peak is measured from now on.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// This process's peak resident size in bytes (since the last reset).
std::int64_t peakMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::string barcodePage(const std::string& text) {
  auto page = qp_testing::pages::GrayCanvas(600, 300);
  if (!text.empty())
    qp_testing::pages::Paste(page, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, text), 60, 60, 2);
  return qp_testing::pages::ToPNG(page);
}

TEST_F(WatcherTest, BarcodesOnImages) {
  watcher.PDF = pdf::Helper{.program = QP_PDF_CHILD};
  server->Update([](fake::Model& m) {
    m.doc_types.push_back(Json{{"id", 7},
                               {"name", "Invoice"},
                               {"fields", {{{"id", "num"}, {"label", "Number"}}}},
                               {"barcodes", {{{"type", "Code128"}, {"format", "^INV-(?P<num__other>\\d+)"}}}}});
  });
  struct Case {
    const char* name;
    std::string barcode;
    std::int64_t error_folder;
    Json want_document;      // the subset expected; null: no document
    std::string want_error;  // the error shortcut's message; "" for none
  } cases[] = {
      {"typed", "INV-42", 0, {{"type", 7}, {"values", {{{"field", "num"}, {"value", "42"}}}}}, ""},
      {"missing to error folder", "", 77, {{"folder", 77}, {"note", "Missing barcode on first page"}}, ""},
      {"missing fails", "", 0, nullptr, "Missing barcode on first page\nAttempts: 1"},
      {"unknown fails", "ZZZ-1", 0, nullptr, "Improperly formatted barcode: ZZZ-1\nAttempts: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = in / c.name;
    qp_testing::WriteFile(sub / "page.png", barcodePage(c.barcode));
    watcher.SetConfig(
        Json{{"WatchConfigs",
              {{{"path", sub.string()}, {"decodeBarcodes", true}, {"setForm", 3}, {"errorFolder", c.error_folder}}}}}
            .dump());
    auto before = documents().size();
    pass(watcher);
    pass(watcher);
    auto docs = documents();
    if (c.want_document.is_null()) {
      EXPECT_EQ(docs.size(), before);
    } else {
      ASSERT_EQ(docs.size(), before + 1);
      EXPECT_EQ(docs.back()["name"], "page.png");
      for (const auto& [k, v] : c.want_document.items()) EXPECT_EQ(docs.back()[k], v) << k;
    }
    EXPECT_EQ(ReadLinkState(ShortcutPath((sub / "page.png").string())).Msg, c.want_error);
  }
}

// Folders that read barcodes on PDFs: pages rendered by the real render child, symbols drawn on
// the pages, documents made on the fake server and pages put into a real upload queue.
class WatcherBarcodeTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    watcher.PDF = pdf::Helper{.program = QP_PDF_CHILD};
    server->Update([](fake::Model& m) {
      m.doc_types.push_back(Json{{"id", 7},
                                 {"name", "Invoice"},
                                 {"fields", {{{"id", "num"}, {"label", "Number"}}}},
                                 {"barcodes", {{{"type", "Code128"}, {"format", "^INV-(?P<num>\\d+)$"}}}}});
    });
  }

  // A folder of its own for one case, set to read barcodes with these extra settings.
  fs::path folder(const std::string& name, Json extra = Json::object()) {
    auto dir = in / name;
    fs::create_directories(dir);
    extra["path"] = dir.string();
    extra["setForm"] = 3;
    if (!extra.contains("decodeBarcode")) extra["decodeBarcodes"] = true;
    watcher.SetConfig(Json{{"WatchConfigs", {extra}}}.dump());
    return dir;
  }
};

using pdfs::BarcodePage;
using pdfs::Symbology;

TEST_F(WatcherBarcodeTest, SplitsAPdfIntoOneDocumentPerBarcode) {
  const BarcodePage none{};
  auto c128 = [](std::string t, bool scanned = false) {
    return BarcodePage{Symbology::kCode128, std::move(t), scanned};
  };
  auto qr = [](std::string t, bool scanned = false) { return BarcodePage{Symbology::kQR, std::move(t), scanned}; };
  struct Case {
    const char* name;
    std::vector<BarcodePage> pages;
    // Each document: its barcode and the pages (from 1) it holds, in order.
    std::vector<std::pair<std::string, std::vector<int>>> want;
  } cases[] = {
      {"a barcode opens a document", {c128("INV-1"), none, qr("INV-2"), none}, {{"INV-1", {1, 2}}, {"INV-2", {3, 4}}}},
      {"pages before the first match join it",
       {c128("ZZZ-9"), none, c128("INV-1"), c128("INV-2")},
       {{"INV-1", {1, 2, 3}}, {"INV-2", {4}}}},
      {"a barcode seen again goes back to its document",
       {c128("INV-1"), c128("INV-2"), c128("INV-1")},
       {{"INV-1", {1, 3}}, {"INV-2", {2}}}},
      {"scanned sheets", {c128("INV-5", true), none, qr("INV-6", true)}, {{"INV-5", {1, 2}}, {"INV-6", {3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = folder(c.name, {{"createShortcut", true}, {"deleteOnSync", true}});
    auto file = dir / "scan.pdf";
    qp_testing::WriteFile(file, pdfs::BarcodeDocument(c.pages));
    auto before = documents().size();
    pass(watcher);
    pass(watcher);

    auto docs = documents();
    ASSERT_EQ(docs.size(), before + c.want.size());
    auto queuedNow = takeQueued();
    std::size_t next = 0;
    for (std::size_t d = 0; d < c.want.size(); ++d) {
      const auto& [code, pages] = c.want[d];
      const auto& doc = docs[before + d];
      EXPECT_EQ(doc["name"], "scan " + code);
      EXPECT_EQ(doc["type"], 7);
      EXPECT_EQ(doc["values"], Json::parse(R"([{"field": "num", "value": ")" + code.substr(4) + R"("}])"));
      auto id = doc["id"].get<std::int64_t>();
      for (std::size_t i = 0; i < pages.size(); ++i, ++next) {
        ASSERT_LT(next, queuedNow.size());
        const auto& q = queuedNow[next];
        EXPECT_EQ(q.Document, id);
        EXPECT_EQ(q.Name, code + "-" + std::to_string(i + 1));
        EXPECT_EQ(q.ContentType, "image/jpeg");
        auto img = sablekit::pipeline::DecodeImage(q.Bytes);
        ASSERT_TRUE(img) << q.Name;
        EXPECT_EQ(sablekit::pipeline::Bounds(*img).Width(), 2000);
      }
      EXPECT_EQ(qp_testing::ReadFile(dir / ("scan-" + code + ".url")),
                ShortcutText(server->Origin() + "/documents?doc=" + std::to_string(id)));
    }
    EXPECT_EQ(next, queuedNow.size()) << "every page once, nothing more";
    EXPECT_FALSE(fs::exists(file)) << "a split file is deleted when asked";
    EXPECT_FALSE(fs::exists(dir / "scan.url")) << "the file itself gets no shortcut";
  }

  // The real queue delivers the pages to the server.
  for (int i = 0; i < 100; ++i) {
    auto step = queue->Step(ctx);
    ASSERT_TRUE(step) << step.error().Message();
    if (!*step) break;
  }
  auto attached = routes->AttachedByName();
  for (const char* name : {"INV-1-1", "INV-1-2", "INV-2-1", "INV-5-2", "INV-6-1"})
    EXPECT_EQ(attached.count(name), 1u) << name;
}

// A file split by its barcodes is filed once: left in the folder, retried after one of its parts
// failed, or taken up by a restarted watcher, no part gets a second document or a page twice.
TEST_F(WatcherBarcodeTest, ASplitFileIsFiledOnce) {
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;  // on making documents
    bool restart;                      // a new watcher on the same state file halfway
  } cases[] = {
      {"left in the folder", std::nullopt, false},
      {"the second part's document fails once", fake::Fault{.status = 503, .after = 1, .times = 1}, false},
      {"the queue refuses the second part's page once", std::nullopt, false},
      {"a restarted watcher", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = stateFile();
    fs::remove(state);
    for (const auto& e : fs::directory_iterator(queue->Root())) {
      if (!e.path().filename().string().starts_with(".")) fs::remove_all(e.path());  // each case counts its own jobs
    }
    takeQueued();
    Watcher first(clock);
    setUp(first);
    first.PDF = watcher.PDF;
    first.StateFile = state;
    first.UploadRoot = (tmp / "queue").string();
    auto dir = folder(c.name);
    first.SetConfig(
        Json{{"WatchConfigs", {{{"path", dir.string()}, {"setForm", 3}, {"decodeBarcodes", true}}}}}.dump());
    qp_testing::WriteFile(dir / "scan.pdf", pdfs::BarcodeDocument({{Symbology::kCode128, "INV-1"},
                                                                   {Symbology::kCode128, "INV-2"}}));
    if (c.fault) server->Script("POST", "/api/documents", *c.fault);
    if (std::string_view(c.name).starts_with("the queue refuses")) {
      std::lock_guard lock(mu);
      refuseQueue = "INV-2-1";
    }
    const auto before = documents().size();
    for (int i = 0; i < 4; ++i) pass(first);
    Watcher second(clock);
    Watcher& later = c.restart ? second : first;
    if (c.restart) {
      setUp(second);
      second.PDF = watcher.PDF;
      second.StateFile = state;
      second.UploadRoot = (tmp / "queue").string();
      second.SetConfig(
          Json{{"WatchConfigs", {{{"path", dir.string()}, {"setForm", 3}, {"decodeBarcodes", true}}}}}.dump());
    }
    for (int i = 0; i < 6; ++i) {
      clock.Advance(30s);  // past any retry wait
      pass(later);
    }
    server->ClearFaults();

    std::map<std::string, int> names;
    for (std::size_t d = before; d < documents().size(); ++d) ++names[documents()[d]["name"].get<std::string>()];
    EXPECT_EQ(names, (std::map<std::string, int>{{"scan INV-1", 1}, {"scan INV-2", 1}}));
    std::map<std::string, int> pages;
    for (const auto& q : takeQueued()) ++pages[q.Name];
    EXPECT_EQ(pages["INV-1-1"], 1);
    EXPECT_GE(pages["INV-2-1"], 1);
    EXPECT_EQ(queuedJobs("INV-2-1"), 1) << "every page in the queue once";
    EXPECT_FALSE(fs::exists(ShortcutPath((dir / "scan.pdf").string()))) << "no error left";
  }
}

TEST_F(WatcherBarcodeTest, BarcodeTextCannotLeadAShortcutOutOfTheFolder) {
  server->Update([](fake::Model& m) {
    m.doc_types.push_back(Json{{"id", 8}, {"name", "Any"}, {"barcodes", {{{"type", "Code128"}, {"format", "^DIR:"}}}}});
  });
  auto dir = folder("hostile", {{"createShortcut", true}});
  qp_testing::WriteFile(dir / "scan.pdf", pdfs::BarcodeDocument({{Symbology::kCode128, "DIR:../../x"},
                                                                 {Symbology::kCode128, "DIR:a/b"}}));
  pass(watcher);
  pass(watcher);
  ASSERT_EQ(documents().size(), 2u);
  EXPECT_EQ(documents()[0]["name"], "scan DIR:../../x") << "the server keeps the text as it is";
  std::vector<std::string> shortcuts;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (e.path().extension() == ".url") shortcuts.push_back(fs::relative(e.path(), tmp.path()).string());
  }
  std::sort(shortcuts.begin(), shortcuts.end());
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"in/hostile/scan-DIR:.._.._x.url", "in/hostile/scan-DIR:a_b.url"}));
}

TEST_F(WatcherBarcodeTest, WholeFileRoads) {
  const BarcodePage none{};
  auto c128 = [](std::string t) { return BarcodePage{Symbology::kCode128, std::move(t)}; };
  struct Case {
    const char* name;
    Json extra;
    std::vector<BarcodePage> pages;
    Json want_document;      // the subset expected of the one document; null: none
    std::string want_error;  // the error shortcut's message; "" for none
  } cases[] = {
      {"first page only", {{"decodeBarcode", true}}, {c128("INV-3"), c128("INV-4"), none}, {{"type", 7}}, ""},
      {"one barcode for all", Json::object(), {c128("INV-3"), none, c128("INV-3")}, {{"type", 7}}, ""},
      {"bare first page", Json::object(), {none, c128("INV-3")}, nullptr, "Missing barcode on first page\nAttempts: 1"},
      {"bare first page to the error folder",
       {{"errorFolder", 77}},
       {none, c128("INV-3")},
       {{"type", 3}, {"folder", 77}, {"note", "Missing barcode on first page"}},
       ""},
      {"unknown barcodes",
       Json::object(),
       {c128("ZZZ-1"), c128("ZZZ-2")},
       nullptr,
       "Improperly formatted barcode: ZZZ-1,ZZZ-2\nAttempts: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = folder(c.name, c.extra);
    auto file = dir / "scan.pdf";
    auto bytes = pdfs::BarcodeDocument(c.pages);
    qp_testing::WriteFile(file, bytes);
    auto before = documents().size();
    pass(watcher);
    pass(watcher);
    auto docs = documents();
    auto queuedNow = takeQueued();
    if (c.want_document.is_null()) {
      EXPECT_EQ(docs.size(), before);
      EXPECT_TRUE(queuedNow.empty());
    } else {
      ASSERT_EQ(docs.size(), before + 1);
      EXPECT_EQ(docs.back()["name"], "scan.pdf");
      for (const auto& [k, v] : c.want_document.items()) EXPECT_EQ(docs.back()[k], v) << k;
      ASSERT_EQ(queuedNow.size(), 1u);
      EXPECT_EQ(queuedNow[0].Bytes, bytes) << "the whole file, as it is";
      EXPECT_EQ(queuedNow[0].ContentType, "application/pdf");
      EXPECT_EQ(queuedPages().back(), static_cast<std::int64_t>(c.pages.size()));
    }
    EXPECT_EQ(ReadLinkState(ShortcutPath(file.string())).Msg, c.want_error);
  }
}

// An image far larger than any scanned page is refused by its header, before it is decoded (a
// strip of 65,000 x 1,200 pixels is a few kilobytes as a PNG). The header is read as the decoder
// reads it, in arithmetic that cannot wrap; where the agent's reading cannot tell (a frame header
// behind a megabyte of comments), the render child refuses by its decoder's own reading, with the
// same text. Crafted headers get a reason, never a crash.
TEST_F(WatcherBarcodeTest, HugeImagesAreRefusedBeforeDecoding) {
  namespace pages = qp_testing::pages;
  const std::string png = pages::ToPNG(pages::GrayCanvas(10, 10));
  const std::string jpeg = pages::ToJPEG(pages::GrayCanvas(64, 48));
  std::string comments;
  while (comments.size() <= kHeaderScanBytes) comments += crafted::Comment(65000);
  const std::string pixels(64, '\x80');
  auto tiff = [&](crafted::TiffForm f, crafted::TiffEntry width, crafted::TiffEntry height,
                  std::vector<crafted::TiffEntry> extra = {}) {
    auto entries = crafted::GreyEntries(f, width, height, pixels.size());
    entries.insert(entries.begin() + 2, extra.begin(), extra.end());
    return crafted::Tiff(f, entries, pixels);
  };
  const std::string tooLarge8000 = "Image too large to read barcodes: 8000 x 8000 pixels\nAttempts: 1";
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the shortcut's message, or its start when it ends in "..."
  } cases[] = {
      {"strip.png", crafted::WithPngSize(png, 65000, 1200),
       "Image too large to read barcodes: 65000 x 1200 pixels\nAttempts: 1"},
      {"widest.png", crafted::WithPngSize(png, 4294967295u, 4294967295u),
       "Image too large to read barcodes: 4294967295 x 4294967295 pixels\nAttempts: 1"},
      {"crash.tif", std::string("II*\0\xFE\xFF\xFF\xFF", 8), "Failed to upload: ..."},
      {"crash-mm.tiff", std::string("MM\0*\xFF\xFF\xFF\xFF", 8), "Failed to upload: ..."},
      {"bigtiff.tif", tiff({.big = true}, {256, crafted::kLong, 8000}, {257, crafted::kLong, 8000}), tooLarge8000},
      {"repeated.tif",
       tiff({}, {256, crafted::kLong, 8000}, {257, crafted::kLong, 8000}, {{256, crafted::kShort, 8}, {257, crafted::kShort, 8}}),
       tooLarge8000},
      {"long8.tif", tiff({}, {256, crafted::kLong8, 8000}, {257, crafted::kLong, 8000}), tooLarge8000},
      {"app0.jpg", crafted::WithSegments(crafted::WithJpegSize(jpeg, 8000, 8000), std::string("\xFF\xE0\x00\x00", 4)),
       tooLarge8000},
      {"comment1.jpg", crafted::WithSegments(crafted::WithJpegSize(jpeg, 8000, 8000), std::string("\xFF\xFE\x00\x01", 4)),
       tooLarge8000},
      {"far.jpg", crafted::WithSegments(crafted::WithJpegSize(jpeg, 8000, 8000), comments), tooLarge8000},
      // Read, not refused: a page without a barcode.
      {"core.bmp", pages::ToBMP(pages::GrayCanvas(100, 100), {.bits = 8, .coreHeader = true}),
       "Missing barcode on first page\nAttempts: 1"},
  };
  auto dir = folder("huge");
  for (const auto& c : cases) qp_testing::WriteFile(dir / c.name, c.data);
  pass(watcher);
  pass(watcher);
  EXPECT_TRUE(documents().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ReadLinkState(ShortcutPath((dir / c.name).string())).Msg;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
      EXPECT_TRUE(got.ends_with("\nAttempts: 1")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// An image is decoded by the render child, never in the agent: a file of a few kilobytes can hold
// a colour image that costs hundreds of megabytes decoded, at every retry. The agent gets its
// grey, one byte a pixel; a decoder that crashes ends only the child.
TEST_F(WatcherBarcodeTest, ImagesAreDecodedByTheRenderChild) {
  auto dir = folder("child");
  auto file = dir / "page.png";
  qp_testing::WriteFile(file, barcodePage("INV-5"));
  watcher.PDF->args = {"crash"};
  pass(watcher);
  pass(watcher);
  EXPECT_TRUE(documents().empty());
  EXPECT_EQ(ReadLinkState(ShortcutPath(file.string())).Msg,
            "Failed to upload: " + file.string() + "\nError: unreadable image\nAttempts: 1");

  // Without a render child an image takes the plain road, as a PDF does: its barcodes are not read.
  fs::remove(ShortcutPath(file.string()));
  watcher.PDF.reset();
  pass(watcher);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["type"], 3);
  EXPECT_FALSE(docs[0].contains("values") && !docs[0]["values"].empty());

  // A page of 6,300 x 6,300 pixels: a small PNG, 40 MB in grey. Its barcode is read, and what
  // that costs this side stays well below one grey page scanned at 600 dpi (A4, 35 MB): the
  // pixels stay in the child. Measured as the growth of this process's peak resident size.
  auto big = folder("big") / "big.png";
  {
    auto page = qp_testing::pages::GrayCanvas(6300, 6300);
    qp_testing::pages::Paste(page, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, "INV-63"), 300, 300, 6);
    qp_testing::WriteFile(big, qp_testing::pages::ToPNG(page));
  }
  watcher.PDF = pdf::Helper{.program = QP_PDF_CHILD};
  pass(watcher);  // first sight
  if (!resetPeakMemory()) GTEST_SKIP() << "this system cannot reset a process's peak resident size";
  const std::int64_t idle = peakMemory();
  pass(watcher);
  const std::int64_t grown = peakMemory() - idle;
  docs = documents();
  ASSERT_EQ(docs.size(), 2u) << ReadLinkState(ShortcutPath(big.string())).Msg;
  EXPECT_EQ(docs[1]["values"], Json::parse(R"([{"field": "num", "value": "63"}])"));
  constexpr std::int64_t kGreyA4At600 = std::int64_t{4961} * 7016;
  EXPECT_LT(grown, kGreyA4At600) << "the peak grew by " << grown / (1 << 20) << " MiB";
}

TEST_F(WatcherBarcodeTest, MultiPageImageIsReadByItsFirstImageOnly) {
  auto page = [](const std::string& code) {
    auto img = qp_testing::pages::GrayCanvas(900, 400);
    qp_testing::pages::Paste(img, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, code), 80, 80, 3);
    return img;
  };
  auto first = page("INV-8"), second = page("INV-9");
  auto tiff = qp_testing::pages::ToTIFF(
      first, {.compression = qp_testing::pages::TiffCompression::kLZW, .secondPage = &second});
  auto dir = folder("tiff");
  qp_testing::WriteFile(dir / "two.tif", tiff);
  pass(watcher);
  pass(watcher);
  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["name"], "two.tif");
  EXPECT_EQ(docs[0]["values"], Json::parse(R"([{"field": "num", "value": "8"}])"));
  auto queuedNow = takeQueued();
  ASSERT_EQ(queuedNow.size(), 1u);
  EXPECT_EQ(queuedNow[0].Bytes, tiff);
  EXPECT_EQ(queuedNow[0].ContentType, "image/tiff");
}

TEST_F(WatcherTest, AppendSameFileSendsAChangedFileIntoItsDocument) {
  configure(watcher, {{"createShortcut", true}, {"appendSameFile", true}});
  auto file = in / "ledger.pdf";
  qp_testing::WriteFile(file, "first");
  pass(watcher);
  pass(watcher);
  ASSERT_EQ(documents().size(), 1u);
  auto id = documents()[0]["id"].get<std::int64_t>();
  EXPECT_EQ(ReadLinkState(ShortcutPath(file.string())).Doc, id);

  qp_testing::WriteFile(file, "second, longer");
  pass(watcher);
  pass(watcher);
  pass(watcher);
  EXPECT_EQ(documents().size(), 1u) << "no new document";
  std::lock_guard lock(mu);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].Document, id);
  EXPECT_EQ(queued[1].Bytes, "second, longer");
  EXPECT_EQ(queued[1].Name, "ledger.pdf");
}

TEST(WatchRetryWait, GrowsThenCaps) {
  struct Case {
    std::int64_t n;
    sablekit::base::Duration want;
  } cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {10, 1024s}, {11, 2048s}, {12, 1h}, {1000, 1h}};
  for (const auto& c : cases) EXPECT_EQ(RetryWait(c.n), c.want) << c.n;
}

TEST(WatchContentType, QueueTableThenSystem) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/x.PDF", "application/pdf"},
      {"/a/x.jpeg", "image/jpeg"},
      {"/a/x.TIFF", "image/tiff"},
      {"/a/x.png", "image/png"},
      {"/a/x.nothing-known", "application/octet-stream"},
      {"/a/noext", "application/octet-stream"},
      {"/a.b/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.want) << c.path;
  EXPECT_NE(ContentType("/a/x.json"), "application/octet-stream");
}

}  // namespace
}  // namespace quillpost::watch
