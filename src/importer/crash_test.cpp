// An import job in a process killed at each point of the upload queue's commit, then resumed by a
// new process on the same job file and queue: every row ends in one document, attached once.
//
// The children are this test program run again with IMPORT_CHILD set (see ChildMain below).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "src/importer/importer.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace quillpost::importer {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using sablekit::base::Json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::vector<std::string> kRows = {"a", "b", "c"};

// The child. Settings come from the environment:
//   IMPORT_CHILD  "start": starts a job on CSV, killed at the queue's checkpoint POINT (none: not
//                 killed); "resume": resumes the unfinished jobs, then the queue drains; "drain
//                 first": the queue drains, the jobs resume, and it drains again (a restarted
//                 worker that finishes the rows' jobs before the importer looks them up)
//   ROOT ORIGIN JOBS CSV  the upload root, the fake server, the job folder, the list
TEST(ImportChild, Main) {
  const std::string mode = env("IMPORT_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the tests below";
  const std::string point = env("POINT");
  sablekit::session::Session session{env("ORIGIN"), "tok", "org", "ua"};
  sablekit::uploads::Options options;
  options.Checkpoint = [&](std::string_view at) {
    if (at == point) ::kill(::getpid(), SIGKILL);
  };
  auto queue = sablekit::uploads::Queue::New(env("ROOT"), session, 5, options).value();
  Importer importer;
  importer.Dir = env("JOBS");
  importer.UploadRoot = env("ROOT");
  importer.Session = [&]() -> std::optional<sablekit::session::Session> { return session; };
  importer.Queue = [&]() -> Enqueuer {
    return [&](const sablekit::base::Context& c, const sablekit::uploads::Request& r) { return queue->Enqueue(c, r); };
  };
  if (mode == "start") {
    ASSERT_TRUE(importer.Start(env("CSV")));
    importer.Wait();
    return;
  }
  auto ctx = sablekit::base::Context::Background();
  auto drain = [&] {
  for (int i = 0; i < 50; ++i) {
    auto r = queue->Step(ctx);
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) return;
  }
  FAIL() << "queue did not drain";
  };
  if (mode == "drain first") drain();
  importer.Resume();
  importer.Wait();
  drain();
}

TEST(ImportCrash, KilledAroundTheQueueCommitStillOneDocumentAndOneAttachPerRow) {
  for (const auto& [point, resume] : std::vector<std::pair<std::string, std::string>>{{"payload written", "resume"},
                                                                                      {"record written", "resume"},
                                                                                      {"committed", "resume"},
                                                                                      {"committed", "drain first"},
                                                                                      {"", "resume"}}) {
    SCOPED_TRACE((point.empty() ? "not killed" : "killed at " + point) + ", then " + resume);
    qp_testing::TempDir tmp;
    auto server = fake::FakeServer::Start().value();
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
      m.doc_types.push_back(Json{{"id", 1}, {"name", "Invoice"}, {"code", "INV"}});
    });
    auto routes = fake::InstallUploadRoutes(*server);
    // New documents for every row: without care, a row imported again gets a second one.
    std::string list = "Path,DocType,DocTitle,Overwrite\n";
    for (const auto& r : kRows) {
      qp_testing::WriteFile(tmp / "in" / (r + ".pdf"), "%PDF-1.4 " + r + "\n");
      list += r + ".pdf,INV," + r + ",no\n";
    }
    qp_testing::WriteFile(tmp / "in" / "list.csv", list);
    std::map<std::string, std::string> vars = {{"ROOT", (tmp / "data" / "uploads").string()},
                                               {"ORIGIN", server->Origin()},
                                               {"JOBS", (tmp / "data" / "jobs").string()},
                                               {"CSV", (tmp / "in" / "list.csv").string()},
                                               {"POINT", point},
                                               {"IMPORT_CHILD", "start"}};
    int status = qp_testing::ChildOfThisTest("ImportChild.Main", vars).Wait();
    if (point.empty()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    vars["IMPORT_CHILD"] = resume;
    vars["POINT"] = "";
    status = qp_testing::ChildOfThisTest("ImportChild.Main", vars).Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::map<std::string, int> documents;
    for (const auto& d : server->Snapshot().documents) ++documents[d["name"].get<std::string>()];
    auto attached = routes->AttachedByName();
    for (const auto& r : kRows) {
      EXPECT_EQ(documents[r], 1) << r;
      EXPECT_EQ(attached[r + ".pdf"].size(), 1u) << r;
    }
  }
}

}  // namespace
}  // namespace quillpost::importer
