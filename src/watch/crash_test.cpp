// The watcher in a process killed at each point of the upload queue's commit, then started again
// on the same state file and queue: every file ends in one document, attached once.
//
// The children are this test program run again with WATCH_CHILD set (see ChildMain below).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "sablekit/base/json.h"
#include "src/watch/watcher.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace quillpost::watch {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
namespace uploads = sablekit::uploads;
using namespace std::chrono_literals;
using sablekit::base::Json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::vector<std::string> kFiles = {"a.pdf", "b.pdf", "c.pdf"};

// The child. Settings come from the environment:
//   WATCH_CHILD  "take": two passes over IN, killed at the queue's checkpoint POINT (none: not
//                killed); "restart": two passes, then the queue drains; "drain first": the queue
//                drains, then two passes, and it drains again (a restarted worker that finishes
//                the jobs before the watcher looks them up)
//   ROOT ORIGIN STATE IN  the upload root, the fake server, the state file, the watched folder
TEST(WatchChild, Main) {
  const std::string mode = env("WATCH_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the tests below";
  const std::string point = env("POINT");
  sablekit::session::Session session{env("ORIGIN"), "tok", "org", "ua"};
  uploads::Options options;
  options.Checkpoint = [&](std::string_view at) {
    if (at == point) ::kill(::getpid(), SIGKILL);
  };
  auto q = uploads::Queue::New(env("ROOT"), session, 1, options);
  ASSERT_TRUE(q) << q.error().Message();
  std::shared_ptr<uploads::Queue> queue = std::move(*q);

  // The files were written before the child started: on this clock they are long settled.
  sablekit::base::FakeClock clock(std::chrono::system_clock::now() + 1min);
  Watcher w(clock);
  w.Session = [&]() -> std::optional<sablekit::session::Session> { return session; };
  w.Queue = [&]() -> EnqueueFn {
    return [&](const sablekit::base::Context& c, const uploads::Data& d) { return queue->EnqueueData(c, d); };
  };
  w.QueueFile = [&]() -> FileEnqueueFn {
    return [&](const sablekit::base::Context& c, const uploads::Request& r) { return queue->Enqueue(c, r); };
  };
  w.StateFile = env("STATE");
  w.UploadRoot = env("ROOT");
  w.SetConfig(Json{{"WatchConfigs", Json::array({{{"path", env("IN")}, {"setForm", 1}}})}}.dump());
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
  w.Pass(ctx);
  clock.Advance(15s);
  w.Pass(ctx);
  if (mode != "take") drain();
}

TEST(WatchCrash, KilledAroundTheQueueCommitStillOneDocumentAndOneAttachPerFile) {
  for (const auto& [point, restart] : std::vector<std::pair<std::string, std::string>>{{"payload written", "restart"},
                                                                                       {"record written", "restart"},
                                                                                       {"committed", "restart"},
                                                                                       {"committed", "drain first"},
                                                                                       {"", "restart"}}) {
    SCOPED_TRACE((point.empty() ? "not killed" : "killed at " + point) + ", then " + restart);
    qp_testing::TempDir tmp;
    auto server = fake::FakeServer::Start().value();
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
    });
    auto routes = fake::InstallUploadRoutes(*server);
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "data");
    for (const auto& f : kFiles) qp_testing::WriteFile(tmp / "in" / f, "%PDF-1.4 " + f + "\n");
    std::map<std::string, std::string> vars = {{"ROOT", (tmp / "data" / "uploads").string()},
                                               {"ORIGIN", server->Origin()},
                                               {"STATE", (tmp / "data" / "watch-state.json").string()},
                                               {"IN", (tmp / "in").string()},
                                               {"POINT", point},
                                               {"WATCH_CHILD", "take"}};
    int status = qp_testing::ChildOfThisTest("WatchChild.Main", vars).Wait();
    if (point.empty()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    vars["WATCH_CHILD"] = restart;
    vars["POINT"] = "";
    status = qp_testing::ChildOfThisTest("WatchChild.Main", vars).Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::map<std::string, int> documents;
    for (const auto& d : server->Snapshot().documents) ++documents[d["name"].get<std::string>()];
    auto attached = routes->AttachedByName();
    for (const auto& f : kFiles) {
      EXPECT_EQ(documents[f], 1) << f;
      EXPECT_EQ(attached[f].size(), 1u) << f;
    }
  }
}

}  // namespace
}  // namespace quillpost::watch
