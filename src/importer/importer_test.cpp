#include "src/importer/importer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "sablekit/base/fault_filesystem.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/temp_dir.h"

namespace quillpost::importer {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using sablekit::base::Json;
using namespace std::chrono_literals;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A signed-in user with a real upload queue on the fake server, files to import beside the CSV,
// and an importer whose job files live in "jobs".
class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fake::FakeServer::Start().value();
    routes = fake::InstallUploadRoutes(*server);
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
      m.doc_types.push_back(Json{{"id", 1},
                                 {"name", "Invoice"},
                                 {"code", "INV"},
                                 {"fields", Json::array({{{"id", "amount"}}, {{"id", "vendor"}}})}});
      m.doc_types.push_back(Json{{"id", 2}, {"name", "Contract"}, {"code", "CON"}});
    });
    session = sablekit::session::Session{server->Origin(), "tok", "org", "ua"};
    queue = sablekit::uploads::Queue::New(tmp / "queue", session, 5, {nullptr, &clock}).value();
    for (auto name : {"a.pdf", "b.png", "c.TIFF", "d.gif", "e.jpg", "f.pdf", "g.pdf"}) {
      qp_testing::WriteFile(tmp / "in" / name, std::string("bytes of ") + name);
    }
    fs::create_directories(tmp / "in" / "sub.pdf");
    importer = makeImporter();
  }

  std::unique_ptr<Importer> makeImporter() {
    auto imp = std::make_unique<Importer>();
    imp->Dir = tmp / "jobs";
    imp->Session = [this]() -> std::optional<sablekit::session::Session> {
      std::lock_guard lock(mu);
      if (!signedIn) return std::nullopt;
      return session;
    };
    imp->Queue = [this]() -> Enqueuer {
      std::lock_guard lock(mu);
      if (!withQueue) return {};
      return [this](const sablekit::base::Context& ctx, const sablekit::uploads::Request& r) {
        {
          std::lock_guard lock(mu);
          enqueued.push_back(fs::path(r.Path).filename().string());
          EXPECT_TRUE(r.DoNotDelete);
          EXPECT_FALSE(r.Replace);
        }
        auto queued = queue->Enqueue(ctx, r);
        if (onEnqueue) onEnqueue();
        return queued;
      };
    };
    imp->Ping = [this] { pings.fetch_add(1); };
    imp->Clock = &clock;
    return imp;
  }

  fs::path csv(std::string_view text, std::string name = "list.csv") {
    auto p = tmp / "in" / name;
    qp_testing::WriteFile(p, text);
    return p;
  }

  // Starts a job and waits for its task to end.
  std::string runJob(const fs::path& file) {
    auto id = importer->Start(file);
    EXPECT_TRUE(id) << id.error().Message();
    importer->Wait();
    return id.value_or("");
  }

  Job job(const std::string& id) {
    auto all = importer->List();
    auto it = all.find(id);
    EXPECT_NE(it, all.end()) << "no job " << id;
    return it == all.end() ? Job{} : it->second;
  }

  // Document names on the server, in creation order.
  std::vector<std::string> documentNames() {
    std::vector<std::string> out;
    for (const auto& d : server->Snapshot().documents) out.push_back(d.value("name", ""));
    return out;
  }

  std::vector<std::string> enqueuedNames() {
    std::lock_guard lock(mu);
    return enqueued;
  }

  qp_testing::TempDir tmp;
  sablekit::base::FakeClock clock;
  std::unique_ptr<fake::FakeServer> server;
  std::shared_ptr<fake::UploadRoutes> routes;
  sablekit::session::Session session;
  std::unique_ptr<sablekit::uploads::Queue> queue;

  std::mutex mu;
  bool signedIn = true;               // guarded by mu
  bool withQueue = true;              // guarded by mu
  std::vector<std::string> enqueued;  // guarded by mu
  std::function<void()> onEnqueue;    // set before a job starts; runs after each enqueue
  std::atomic<int> pings{0};
  std::unique_ptr<Importer> importer;  // last: its tasks end before the fields they use
};

TEST_F(ImporterTest, NewJobRecordThenFirstRow) {
  // Signed in but without a queue yet: the task stops at once and leaves the new record as saved.
  withQueue = false;
  auto file = csv("Path,DocType\na.pdf,INV\n");
  auto id = runJob(file);
  ASSERT_TRUE(ValidID(id)) << id;
  auto record = tmp / "jobs" / (id + ".json");
  std::string size = std::to_string(fs::file_size(file));
  EXPECT_EQ(qp_testing::ReadFile(record), "{\"Line\":1,\"Failed\":0,\"TotalBytes\":" + size +
                                              ",\"CurrentBytes\":0,\"Path\":\"" + file.string() + "\",\"BaseURL\":\"" +
                                              server->Origin() + "\",\"OrgID\":\"org\"}");
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_EQ(modeOf(tmp / "jobs"), 0700u);
  EXPECT_FALSE(fs::exists(record.string() + ".tmp"));
  EXPECT_GE(pings.load(), 1);
  EXPECT_EQ(BrowserJson(job(id)).dump(), "{\"Line\":1,\"Failed\":0,\"TotalBytes\":" + size +
                                             ",\"CurrentBytes\":0,\"Path\":\"" + file.string() + "\"}");

  withQueue = true;
  importer->Resume();
  importer->Wait();
  Job done = job(id);
  EXPECT_EQ(done.Line, 2);
  EXPECT_EQ(done.Failed, 0);
  EXPECT_TRUE(done.Finished());
  EXPECT_EQ(done.Message, "");
  EXPECT_EQ(documentNames(), std::vector<std::string>{"a.pdf"});
}

TEST_F(ImporterTest, StartRefuses) {
  struct Case {
    std::string name;
    bool signedIn;
    fs::path path;
    std::string want;
  } cases[] = {
      {"signed out", false, tmp / "in" / "a.pdf", "Quillpost is not signed in"},
      {"missing", true, tmp / "in" / "none.csv", "CSV file not found: " + (tmp / "in" / "none.csv").string()},
      {"folder", true, tmp / "in", "CSV file not found: " + (tmp / "in").string()},
  };
  for (const auto& c : cases) {
    signedIn = c.signedIn;
    auto r = importer->Start(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(importer->List().empty());
}

// Each row's outcome, and the failed-rows file written for the ones that fail.
TEST_F(ImporterTest, RowsAndFailedRowsFile) {
  std::string text =
      "Path,DocType,DocTitle,amount,other\n"
      "a.pdf,INV,First, 10 ,x\n"         // imported, with the amount field
      "b.png,CON\n"                      // short row: the file's name is the title
      "  c.TIFF  ,CON,Third\n"           // upper-case extension, padded cell
      "d.gif,CON,Gif\n"                  // not importable
      "missing.pdf,CON,Missing\n"        // no such file
      ",CON,Empty\n"                     // no path
      "sub.pdf,CON,Folder\n"             // a folder
      "a.pdf,XXX,Unknown type,\"q,\"\n"  // no such type
      + (tmp / "in" / "e.jpg").string() + ",INV,Absolute\n";
  auto file = csv(text);
  auto id = runJob(file);
  Job j = job(id);
  EXPECT_EQ(j.Failed, 5);
  EXPECT_EQ(j.Line, 10);
  EXPECT_EQ(j.CurrentBytes, j.TotalBytes);
  EXPECT_EQ(j.Message, "");
  EXPECT_EQ(documentNames(), (std::vector<std::string>{"First", "b.png", "Third", "Absolute"}));
  EXPECT_EQ(enqueuedNames(), (std::vector<std::string>{"a.pdf", "b.png", "c.TIFF", "e.jpg"}));
  auto first = server->Snapshot().documents.front();
  EXPECT_EQ(first.value("type", 0), 1);
  EXPECT_EQ(first["values"].dump(), R"([{"field":"amount","value":"10"}])");

  EXPECT_EQ(qp_testing::ReadFile(FailedRowsPath(file, id)),
            "Path,DocType,DocTitle,amount,other,Reason\n"
            "d.gif,CON,Gif,File type not supported\n"
            "missing.pdf,CON,Missing,File not found\n"
            ",CON,Empty,File not found\n"
            "sub.pdf,CON,Folder,File not found\n"
            "a.pdf,XXX,Unknown type,\"q,\",DocType not found\n");
  EXPECT_EQ(FailedRowsPath(file, id).filename(), "list-" + id + "-failed.csv");
  // One signal for the new job, one per row, one for the end.
  EXPECT_EQ(pings.load(), 1 + 9 + 1);
}

// The file system stops at a NUL while the type check reads on: "notes.txt\0.pdf" must not send
// notes.txt as a PDF. No real file name holds a control character.
TEST_F(ImporterTest, PathsWithControlCharactersAreNotFound) {
  qp_testing::WriteFile(tmp / "in" / "notes.txt", "secret notes");
  std::string text = "Path,DocType\n";
  for (std::string bad : {std::string("notes.txt\0.pdf", 14), std::string("a\n.pdf"), std::string("a\x01.pdf"),
                          std::string("a.pdf\x7f")}) {
    text += "\"" + bad + "\",CON\n";
  }
  auto id = runJob(csv(text));
  EXPECT_EQ(job(id).Failed, 4);
  EXPECT_TRUE(enqueuedNames().empty());
  EXPECT_TRUE(documentNames().empty());
  auto failed = qp_testing::ReadFile(FailedRowsPath(tmp / "in" / "list.csv", id));
  std::size_t notFound = 0;
  for (auto at = failed.find("File not found"); at != std::string::npos; at = failed.find("File not found", at + 1))
    ++notFound;
  EXPECT_EQ(notFound, 4u) << failed;
}

TEST_F(ImporterTest, ReasonColumnIsReplacedWhenTheRowIsFull) {
  auto file = csv("Path,DocType,Reason\nmissing.pdf,CON,old\nd.gif,CON\n");
  auto id = runJob(file);
  EXPECT_EQ(qp_testing::ReadFile(FailedRowsPath(file, id)),
            "Path,DocType,Reason\nmissing.pdf,CON,File not found\nd.gif,CON,File type not supported\n");
}

// Files that cannot be imported at all finish the job with a message for the user.
TEST_F(ImporterTest, WholeFileOutcomes) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
    std::vector<std::string> documents;
  } cases[] = {
      {"empty file", "", "", {}},
      {"blank lines only", "\n\n", "CSV file is empty", {}},
      {"header only", "Path,DocType\n", "", {}},
      {"no Path", "File,DocType\na.pdf,CON\n", "Missing field 'Path'", {}},
      {"no type", "Path,Title\na.pdf,x\n", "Missing field 'DocType'", {}},
      {"byte order mark and Form", "\xEF\xBB\xBFPath,Form\na.pdf,CON\n", "", {"a.pdf"}},
      {"DocType wins over Form", " Path , Form ,DocType\na.pdf,XXX,CON\n", "", {"a.pdf"}},
      {"later duplicate column counts", "Path,DocType,DocType\na.pdf,XXX,CON\n", "", {"a.pdf"}},
  };
  for (const auto& c : cases) {
    server->Update([](fake::Model& m) { m.documents.clear(); });
    auto file = csv(c.text, "whole.csv");
    auto id = runJob(file);
    Job j = job(id);
    EXPECT_TRUE(j.Finished()) << c.name;
    EXPECT_EQ(j.Message, c.message) << c.name;
    EXPECT_EQ(j.Failed, 0) << c.name;
    EXPECT_EQ(documentNames(), c.documents) << c.name;
    EXPECT_FALSE(fs::exists(FailedRowsPath(file, id))) << c.name;
  }
}

// A record too long to take is counted as failed but has no failed-rows entry, and its progress
// is saved only with the next row's.
TEST_F(ImporterTest, UnparsableRowIsCountedOnly) {
  std::string text = "Path,DocType\n" + std::string(kMaxRecordBytes + 1, 'x') + ",CON\na.pdf,CON\n";
  auto file = csv(text);
  auto id = runJob(file);
  Job j = job(id);
  EXPECT_EQ(j.Failed, 1);
  EXPECT_EQ(j.Line, 3);
  EXPECT_TRUE(j.Finished());
  EXPECT_EQ(documentNames(), std::vector<std::string>{"a.pdf"});
  EXPECT_FALSE(fs::exists(FailedRowsPath(file, id)));
}

TEST_F(ImporterTest, FormsThatCannotBeLoadedFinishTheJob) {
  server->Script("GET", "/api/docTypes", {.status = 500});
  auto id = runJob(csv("Path,DocType\na.pdf,INV\n"));
  Job j = job(id);
  EXPECT_TRUE(j.Finished());
  EXPECT_EQ(j.Message, "Failed to load forms");
}

TEST_F(ImporterTest, OverwriteFindsTheDocumentByTitle) {
  // The first row's document gets the next id; the server already counts a page for it.
  server->Update([](fake::Model& m) { m.pages[m.next_id] = {Json{{"id", 1}}}; });
  auto id =
      runJob(csv("Path,DocType,DocTitle,Overwrite,vendor\n"
                 "a.pdf,INV,Same,,Acme\n"
                 "f.pdf,INV,Same,yes,Beta\n"
                 "g.pdf,INV,Same,NO,Gamma\n"));
  EXPECT_EQ(job(id).Failed, 0);
  auto docs = server->Snapshot().documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].value("name", ""), "Same");
  EXPECT_EQ(docs[0]["values"].dump(), R"([{"field":"vendor","value":"Beta"}])");  // updated by row 2
  EXPECT_EQ(docs[1]["values"].dump(), R"([{"field":"vendor","value":"Gamma"}])");
  // Row 2 found a document that has pages: nothing uploaded for it.
  EXPECT_EQ(enqueuedNames(), (std::vector<std::string>{"a.pdf", "g.pdf"}));
}

TEST_F(ImporterTest, ServerFailuresOfOneRowAreRecordedAndTheJobGoesOn) {
  server->Script("POST", "/api/documents", {.status = 500, .times = 1});
  auto file = csv("Path,DocType,DocTitle\na.pdf,CON,One\nb.png,CON,Two\n");
  auto id = runJob(file);
  EXPECT_EQ(job(id).Failed, 1);
  EXPECT_EQ(documentNames(), std::vector<std::string>{"Two"});
  auto failed = qp_testing::ReadFile(FailedRowsPath(file, id));
  EXPECT_TRUE(failed.starts_with("Path,DocType,DocTitle,Reason\na.pdf,CON,One,")) << failed;
  EXPECT_NE(failed.find("Failed to create document: "), std::string::npos) << failed;
  EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 2) << failed;
}

TEST_F(ImporterTest, DeleteWhileARowIsInFlight) {
  server->Script("POST", "/api/documents", {.hang = true});
  auto file = csv("Path,DocType\na.pdf,CON\nb.png,CON\n");
  auto id = importer->Start(file);
  ASSERT_TRUE(id);
  ASSERT_TRUE(server->WaitForRequests(3));  // docTypes, search, create
  while (server->Requests("POST", "/api/documents").empty()) std::this_thread::yield();

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(importer->Delete(*id));
  importer->Wait();
  // Well under the 15 s the hanging call would take to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_FALSE(fs::exists(tmp / "jobs" / (*id + ".json")));
  EXPECT_FALSE(fs::exists(FailedRowsPath(file, *id)));  // the cancelled row did not fail
  EXPECT_TRUE(importer->List().empty());
  EXPECT_TRUE(importer->Delete(*id)) << "a second delete is no error";
  server->ReleaseHangs();

  for (std::string bad : {std::string(31, 'a'), std::string(32, 'A'), std::string(33, 'a'), std::string("../x")}) {
    auto r = importer->Delete(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unknown import");
  }
}

// The delete lands while the row's work is done but its progress not yet saved: the save must not
// bring the job file back.
TEST_F(ImporterTest, DeletedJobIsNotSavedAgain) {
  std::string id;
  std::mutex idMu;
  onEnqueue = [&] {
    std::lock_guard lock(idMu);
    if (!id.empty()) {
      EXPECT_TRUE(importer->Delete(id));
    }
  };
  std::unique_lock lock(idMu);
  auto started = importer->Start(csv("Path,DocType\na.pdf,CON\nb.png,CON\n"));
  ASSERT_TRUE(started);
  id = *started;
  lock.unlock();
  importer->Wait();
  EXPECT_FALSE(fs::exists(tmp / "jobs" / (id + ".json")));
  EXPECT_TRUE(importer->List().empty());
  EXPECT_EQ(enqueuedNames(), std::vector<std::string>{"a.pdf"});
}

TEST_F(ImporterTest, ResumeTakesOnlyUnfinishedJobsOfThisServerAndOrganisation) {
  withQueue = false;
  auto file = csv("Path,DocType\na.pdf,CON\n");
  auto mine = runJob(file);
  auto other = runJob(file);
  auto finished = runJob(file);
  auto rewrite = [&](const std::string& id, auto change) {
    Job j = job(id);
    change(j);
    sablekit::base::OrderedJson o = j;
    qp_testing::WriteFile(tmp / "jobs" / (id + ".json"), o.dump());
  };
  rewrite(other, [](Job& j) { j.OrgID = "other"; });
  rewrite(finished, [](Job& j) { j.CurrentBytes = j.TotalBytes; });
  qp_testing::WriteFile(tmp / "jobs" / "0123456789abcdef0123456789abcdef.json", "{not json");
  qp_testing::WriteFile(tmp / "jobs" / "notanid.json", "{}");

  auto all = importer->List();
  EXPECT_EQ(all.size(), 3u);

  withQueue = true;
  importer->Resume();
  importer->Wait();
  EXPECT_EQ(job(mine).Line, 2);
  EXPECT_EQ(job(other).Line, 1);
  EXPECT_EQ(job(finished).Line, 1);
  EXPECT_EQ(documentNames(), std::vector<std::string>{"a.pdf"});
}

// A job stopped in the middle of a row (the agent quit) is resumed by a new importer from the byte
// offset of its last saved row: every row reaches the server exactly once, and the queue delivers
// every file once.
TEST_F(ImporterTest, StoppedAndResumedWithoutDuplicates) {
  auto file =
      csv("Path,DocType,DocTitle\n"
          "a.pdf,CON,Doc A\n"
          "b.png,CON,Doc B\n"
          "e.jpg,CON,Doc C\n"
          "f.pdf,CON,Doc D\n"
          "g.pdf,CON,Doc E\n");
  // The third row's search hangs until the importer is stopped.
  server->Script("GET", "/api/documents", {.hang = true, .after = 2});
  auto id = importer->Start(file);
  ASSERT_TRUE(id);
  while (server->Requests("GET", "/api/documents").size() < 3) std::this_thread::yield();
  importer->Stop();
  importer.reset();
  server->ClearFaults();
  server->ReleaseHangs();

  importer = makeImporter();
  Job stopped = job(*id);
  EXPECT_EQ(stopped.Line, 3);
  EXPECT_EQ(stopped.Failed, 0);
  auto text = qp_testing::ReadFile(file);
  EXPECT_EQ(stopped.CurrentBytes, static_cast<std::int64_t>(text.find("e.jpg")));
  EXPECT_FALSE(fs::exists(FailedRowsPath(file, *id)));

  // The rows before the offset are not read again: spoiling them with an open quote (which would
  // swallow every later row) changes nothing.
  text[text.find("a.pdf")] = '"';
  qp_testing::WriteFile(file, text);

  importer->Resume();
  importer->Wait();
  Job done = job(*id);
  EXPECT_TRUE(done.Finished());
  EXPECT_EQ(done.Line, 6);
  EXPECT_EQ(done.Failed, 0);
  EXPECT_EQ(documentNames(), (std::vector<std::string>{"Doc A", "Doc B", "Doc C", "Doc D", "Doc E"}));
  EXPECT_EQ(enqueuedNames(), (std::vector<std::string>{"a.pdf", "b.png", "e.jpg", "f.pdf", "g.pdf"}));

  int steps = 0;
  while (queue->Step(sablekit::base::Context::Background()).value_or(false) && steps < 100) ++steps;
  auto attached = routes->AttachedByName();
  ASSERT_EQ(attached.size(), 5u);
  for (const auto& [name, paths] : attached) EXPECT_EQ(paths.size(), 1u) << name;
  // The CSV's files stay where they are.
  EXPECT_TRUE(fs::exists(tmp / "in" / "a.pdf"));
}

// A job record survives a power cut once Start returned, and a rename that fails for a while (a
// scanner holding the file) is retried, up to its limit.
TEST_F(ImporterTest, RecordWritesAreDurableAndRetried) {
  sablekit::base::FaultFileSystem faults;
  importer->FS = &faults;
  withQueue = false;  // the task stops at once and leaves the record as Start wrote it
  auto file = csv("Path,DocType\na.pdf,CON\n");

  // Runs Start on a thread of its own, moving the fake clock while it waits between attempts.
  auto start = [&]() {
    std::atomic<bool> returned{false};
    sablekit::base::Result<std::string> id = sablekit::base::Fail("not run");
    std::jthread t([&] {
      id = importer->Start(file);
      returned = true;
    });
    while (!returned) {
      if (clock.WaitForTimers(1, 50ms)) clock.Advance(10ms);
    }
    t.join();
    importer->Wait();
    return id;
  };

  faults.FailNth(sablekit::base::FileOp::kRename, 1);
  faults.FailNth(sablekit::base::FileOp::kRename, 2);
  auto first = start();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(faults.Calls(sablekit::base::FileOp::kRename), 3u);
  ASSERT_TRUE(faults.Crash());
  faults.ClearFaults();
  EXPECT_EQ(job(*first).Line, 1);

  faults.FailNth(sablekit::base::FileOp::kRename, 1, /*sticky=*/true);
  auto calls = faults.Calls(sablekit::base::FileOp::kRename);
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(sablekit::base::InjectedFault()));
  EXPECT_EQ(faults.Calls(sablekit::base::FileOp::kRename) - calls, 100u);
  faults.ClearFaults();
  EXPECT_EQ(importer->List().size(), 1u);
  for (const auto& entry : fs::directory_iterator(tmp / "jobs")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "left over: " << entry.path();
  }
}

TEST(ImporterJob, ValidIDs) {
  EXPECT_TRUE(ValidID("0123456789abcdef0123456789abcdef"));
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeF",
                               "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillpost::importer
