// The queue in other processes: a second process sharing the queue folder, and a child killed at
// named points of its durable progress (and at random moments) and restarted. The invariants:
// every acknowledged enqueue reaches its document exactly once, with the bytes queued; an enqueue
// that did not return leaves nothing, or (killed after its commit) one whole job; no hook runs
// twice; the locks are free right after a kill; nothing is left in the queue once it drained.
//
// The children are this test program run again with UPLOADS_CHILD set (see ChildMain below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "sablekit/base/files.h"
#include "sablekit/uploads/queue.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"


namespace sablekit::uploads {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;

std::string env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The bytes of job i; sizes vary so that some payloads go out in several pieces.
std::string bytesOf(int i) {
  std::string b(static_cast<std::size_t>(500 + (i * 7919) % 300000), '\0');
  for (std::size_t k = 0; k < b.size(); ++k)
    b[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i) * 17) >> 2);
  return b;
}

std::string nameOf(int i) { return "f" + std::to_string(i) + ".jpg"; }

// Appends one line and flushes it to disk before going on, so a kill right after leaves it.
void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

session::Session sessionFor(const std::string& origin) {
  session::Session s;
  s.BaseURL = origin;
  s.Token = "tok";
  s.OrgID = "org";
  return s;
}

// Job folders, staging folders and finished folders in a queue folder.
std::vector<std::string> leftIn(const fs::path& queue) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(queue)) {
    auto n = e.path().filename().string();
    if (e.is_directory() && (!n.starts_with(".") || n.starts_with(".staging-") || n.starts_with(".done-"))) {
      out.push_back(n);
    }
  }
  return out;
}

// The real clock, moved ahead on demand: waits are real (a producer waiting for a lock that
// another process holds gets it), and Skip makes every back-off and verification due at once.
class SkippingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return base::RealClock().Now() + offset(); }
  base::MonoTime Monotonic() const override { return base::RealClock().Monotonic() + offset(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base::RealClock().AfterFunc(d, std::move(fn));
  }
  void Skip(base::Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }

 private:
  base::Duration offset() const {
    std::lock_guard lock(mu_);
    return offset_;
  }
  mutable std::mutex mu_;
  base::Duration offset_{0};  // guarded by mu_
};

// The child. Settings come from the environment:
//   UPLOADS_CHILD   "run": queue jobs FROM..FROM+COUNT-1 (logging "<i> <id>" to ACKS once each
//                   enqueue returned), then drain; "drain": drain only; "enqueue": queue only
//   ROOT ORIGIN     the queue's root folder and the fake server
//   HOOKS           the log of completion hooks ("<id>")
//   POINT NTH       kill this process at the NTH checkpoint named POINT ("*": any checkpoint,
//                   "hook": inside the completion hook)
// Draining skips the clock past every wait, so verifications come at once.
TEST(UploadsChild, Main) {
  const std::string mode = env("UPLOADS_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as a child of the tests below";
  const std::string point = env("POINT");
  const int nth = std::atoi(env("NTH", "0").c_str());
  int seen = 0;
  auto maybeDie = [&](std::string_view at) {
    if (point.empty() || (point != "*" && point != at)) return;
    if (++seen == nth) ::kill(::getpid(), SIGKILL);
  };
  SkippingClock clock;
  Options options{nullptr, &clock, maybeDie};
  auto q = Queue::New(env("ROOT"), sessionFor(env("ORIGIN")), 5, options);
  ASSERT_TRUE(q) << q.error().Message();
  const std::string hooks = env("HOOKS");
  (*q)->OnDone = [&](const Done& d) {
    appendLine(hooks, d.ID + (d.Err ? " rejected" : ""));
    maybeDie("hook");
  };
  if (mode == "run" || mode == "enqueue") {
    int from = std::atoi(env("FROM", "0").c_str());
    int count = std::atoi(env("COUNT", "0").c_str());
    for (int i = from; i < from + count; ++i) {
      Data d;
      d.Document = 100 + i;
      d.Name = nameOf(i);
      d.ContentType = "image/jpeg";
      d.Bytes = bytesOf(i);
      auto id = (*q)->EnqueueData(base::Context::Background(), d);
      ASSERT_TRUE(id) << id.error().Message();
      appendLine(env("ACKS"), std::to_string(i) + " " + *id);
    }
  }
  if (mode == "enqueue") return;
  for (int i = 0; i < 400; ++i) {
    auto r = (*q)->Step(base::Context::Background());
    if (r && *r) continue;
    if (leftIn((*q)->Root()).empty()) return;
    clock.Skip(16min);
    std::this_thread::sleep_for(10ms);  // another process may hold the worker lock
  }
  FAIL() << "queue did not drain";
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// One queue root, the fake server, and the logs the children keep.
class Harness {
 public:
  Harness() : server_(fake::FakeServer::Start().value()), routes_(fake::InstallUploadRoutes(*server_)) {
    queue_ = tmp_.path() / "root" / FolderName(sessionFor(server_->Origin()), 5);
  }

  std::map<std::string, std::string> vars(std::string mode) const {
    return {{"UPLOADS_CHILD", std::move(mode)},
            {"ROOT", (tmp_.path() / "root").string()},
            {"ORIGIN", server_->Origin()},
            {"ACKS", (tmp_.path() / "acks").string()},
            {"HOOKS", (tmp_.path() / "hooks").string()}};
  }

  // Both locks can be taken at once: no dead process holds them.
  void checkLocksFree(const std::string& trace) const {
    for (const char* name : {".enqueue.lock", ".worker.lock"}) {
      if (!fs::exists(queue_ / name)) continue;
      auto lock = base::DefaultFileSystem().Lock(queue_ / name, 0600);
      EXPECT_TRUE(lock) << trace << ": " << name << ": " << (lock ? "" : lock.error().Message());
    }
  }

  // Runs a child that queues one more job and drains the queue to the end; its enqueue sweeps
  // what a killed producer left in staging.
  void drain(const std::string& trace) {
    auto v = vars("run");
    v["FROM"] = std::to_string(tried_);
    v["COUNT"] = "1";
    ++tried_;
    qp_testing::ChildOfThisTest child("UploadsChild.Main", v);
    int status = child.Wait();
    ASSERT_TRUE(exitedCleanly(status)) << trace << ": drain child status " << status;
  }
  // Hands out the next `count` job indices.
  std::string take(int count) {
    int from = tried_;
    tried_ += count;
    return std::to_string(from);
  }

  // Over every job index handed out: each acknowledged job attached once with its bytes, an
  // unacknowledged one at most once and whole; nothing attached that was never queued; no hook
  // twice; nothing left in the queue.
  void checkInvariants(const std::string& trace) {
    SCOPED_TRACE(trace);
    const int tried = tried_;
    std::set<int> acked;
    for (const auto& l : lines(tmp_.path() / "acks")) acked.insert(std::atoi(l.c_str()));
    auto attached = routes_->AttachedByName();
    for (int i = 0; i < tried; ++i) {
      auto it = attached.find(nameOf(i));
      std::size_t n = it == attached.end() ? 0 : it->second.size();
      if (acked.contains(i)) {
        EXPECT_EQ(n, 1u) << "acknowledged job " << i;
      } else {
        EXPECT_LE(n, 1u) << "unacknowledged job " << i;
      }
      if (n > 0) {
        auto stored = routes_->Stored(it->second[0]);
        ASSERT_TRUE(stored) << i;
        EXPECT_EQ(stored->sha256, fake::Sha256Hex(bytesOf(i))) << "job " << i;
      }
    }
    EXPECT_LE(attached.size(), static_cast<std::size_t>(tried));
    std::map<std::string, int> hooks;
    for (const auto& l : lines(tmp_.path() / "hooks")) ++hooks[l];
    for (const auto& [id, n] : hooks) EXPECT_EQ(n, 1) << "hook of " << id;
    EXPECT_TRUE(leftIn(queue_).empty());
  }

  fake::FakeServer& server() { return *server_; }
  fake::UploadRoutes& routes() { return *routes_; }

 private:
  qp_testing::TempDir tmp_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::UploadRoutes> routes_;
  fs::path queue_;
  int tried_ = 0;  // job indices handed out
};

// A child killed at each named point as it reaches it for the second time (the second job's, for
// most points, so one job went through whole before), then restarted.
TEST(CrashHarness, KilledAtEachPoint) {
  for (std::string point : {"payload written", "record written", "committed", "storage address", "stored",
                            "state uploaded", "state finalizing", "state done", "done rename", "hook", "completed"}) {
    for (int nth : {2}) {
      std::string trace = point + " #" + std::to_string(nth);
      Harness h;
      auto vars = h.vars("run");
      vars["FROM"] = h.take(3);
      vars["COUNT"] = "3";
      vars["POINT"] = point;
      vars["NTH"] = std::to_string(nth);
      int status = qp_testing::ChildOfThisTest("UploadsChild.Main", vars).Wait();
      EXPECT_TRUE(killed(status)) << trace << ": status " << status;
      h.checkLocksFree(trace);
      h.drain(trace);
      h.checkInvariants(trace);
    }
  }
}

// Killed while its attach call is under way, unanswered: whether or not the server acted on it,
// the restarted queue verifies instead of attaching again.
TEST(CrashHarness, KilledWithTheAttachUnanswered) {
  for (bool applied : {true, false}) {
    std::string trace = applied ? "applied" : "not applied";
    Harness h;
    // The second POST to /api/files is the first job's attach.
    fake::Fault hang{.hang = true, .after = 1, .times = 1};
    if (!applied) hang.status = 503;
    h.server().Script("POST", "/api/files", hang);
    auto vars = h.vars("run");
    vars["FROM"] = h.take(2);
    vars["COUNT"] = "2";
    qp_testing::ChildOfThisTest child("UploadsChild.Main", vars);
    for (int i = 0; i < 2000 && h.server().Requests("POST", "/api/files").size() < 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(h.server().Requests("POST", "/api/files").size(), 2u) << trace;
    child.Kill();
    EXPECT_TRUE(killed(child.Wait())) << trace;
    h.server().ReleaseHangs();
    h.checkLocksFree(trace);
    h.drain(trace);
    h.checkInvariants(trace);
  }
}

// Children killed at random moments, over and over, on one queue; each new child queues more
// jobs and carries on with what the last one left. Bounded in rounds and in time.
TEST(CrashHarness, Soak) {
  Harness h;
  std::mt19937 rng(std::random_device{}());
  const auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  int kills = 0;
  for (; rounds < 30 && std::chrono::steady_clock::now() - started < 15s; ++rounds) {
    auto vars = h.vars("run");
    vars["FROM"] = h.take(3);
    vars["COUNT"] = "3";
    std::string trace = "round " + std::to_string(rounds);
    if (rounds % 2 == 0) {
      // At a random checkpoint of any name.
      vars["POINT"] = "*";
      vars["NTH"] = std::to_string(std::uniform_int_distribution<int>(1, 30)(rng));
      trace += " at checkpoint " + vars["NTH"];
      int status = qp_testing::ChildOfThisTest("UploadsChild.Main", vars).Wait();
      EXPECT_TRUE(killed(status) || exitedCleanly(status)) << trace << ": status " << status;
      kills += killed(status);
    } else {
      // At a random moment of real time.
      auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(rng));
      trace += " after " + std::to_string(delay.count()) + " us";
      qp_testing::ChildOfThisTest child("UploadsChild.Main", vars);
      std::this_thread::sleep_for(delay);
      child.Kill();
      int status = child.Wait();
      EXPECT_TRUE(killed(status) || exitedCleanly(status)) << trace << ": status " << status;
      kills += killed(status);
    }
    h.checkLocksFree(trace);
    if (HasFailure()) break;
  }
  EXPECT_GT(kills, rounds / 4) << "the children were hardly ever killed";
  h.drain("final drain");
  h.checkInvariants("soak of " + std::to_string(rounds) + " rounds");
}

// Two processes producing into, and working on, one queue folder at once.
TEST(TwoQueues, InTwoProcesses) {
  Harness h;
  auto vars = h.vars("run");
  vars["FROM"] = h.take(15);
  vars["COUNT"] = "15";
  qp_testing::ChildOfThisTest child("UploadsChild.Main", vars);
  // This process queues and works too, with the same identity, on the real clock: a producer
  // waits for the enqueue lock while the child holds it.
  auto q = Queue::New(fs::path(vars["ROOT"]), sessionFor(h.server().Origin()), 5);
  ASSERT_TRUE(q);
  const int from = std::atoi(h.take(15).c_str());
  for (int i = from; i < from + 15; ++i) {
    Data d;
    d.Document = 100 + i;
    d.Name = nameOf(i);
    d.ContentType = "image/jpeg";
    d.Bytes = bytesOf(i);
    auto id = (*q)->EnqueueData(base::Context::Background(), d);
    ASSERT_TRUE(id) << id.error().Message();
    appendLine(vars["ACKS"], std::to_string(i) + " " + *id);
    (void)(*q)->Step(base::Context::Background());
  }
  EXPECT_TRUE(exitedCleanly(child.Wait()));
  for (int i = 0; i < 500 && !leftIn((*q)->Root()).empty(); ++i) {
    auto r = (*q)->Step(base::Context::Background());
    if (!r || !*r) std::this_thread::sleep_for(10ms);
  }
  h.checkInvariants("two processes");
  auto acks = lines(fs::path(vars["ACKS"]));
  EXPECT_EQ(acks.size(), 30u);
  std::set<std::string> names;
  for (const auto& l : acks) names.insert(l.substr(l.find(' ') + 1));
  EXPECT_EQ(names.size(), 30u);  // every job its own name
}

}  // namespace
}  // namespace sablekit::uploads
