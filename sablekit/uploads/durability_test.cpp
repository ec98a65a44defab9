// The worker against storage faults: every file-system call of a run failing in turn, and a power
// cut at every call followed by a restart. Whatever happens, each queued job reaches its document
// exactly once, with the bytes that were queued, and its hook runs at most once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sablekit/base/fault_filesystem.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queue.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/uploads/upload_routes.h"
#include "testing/support/temp_dir.h"

namespace sablekit::uploads {
namespace {

namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;
using base::FileOp;

// One queue folder, the server behind it and the record of what was queued and reported.
class Rig {
 public:
  Rig() : server_(fake::FakeServer::Start().value()), routes_(fake::InstallUploadRoutes(*server_)) {}

  std::unique_ptr<Queue> open(base::FileSystem& fsys) {
    session::Session s;
    s.BaseURL = server_->Origin();
    s.Token = "tok";
    s.OrgID = "org";
    auto q = Queue::New(tmp_.path(), s, 5, Options{&fsys, &clock_});
    EXPECT_TRUE(q) << q.error().Message();
    if (!q) return nullptr;
    (*q)->OnDone = [this](const Done& d) {
      ++hooks_[d.ID];
      EXPECT_FALSE(d.Err) << d.Err->Message();
    };
    return std::move(*q);
  }

  // Queues job i (its bytes tell it apart) and remembers it once the enqueue returned.
  void enqueue(Queue& q, int i) {
    Data d;
    d.Document = 40 + i;
    d.Name = "f" + std::to_string(i) + ".jpg";
    d.ContentType = "image/jpeg";
    d.Bytes = bytesOf(i);
    auto id = q.EnqueueData(base::Context::Background(), d);
    ASSERT_TRUE(id) << id.error().Message();
    acked_[d.Name] = d.Bytes;
  }

  // Steps until no job is left, moving the clock past every wait (a verification's 15 minutes
  // included). False when jobs remain after many steps.
  bool drain(Queue& q) {
    for (int i = 0; i < 200; ++i) {
      auto r = q.Step(base::Context::Background());
      if (r && *r) continue;
      if (jobsLeft().empty()) return true;
      clock_.Advance(16min);
    }
    return false;
  }

  // Job folders, staging folders and finished folders still in the queue folder.
  std::vector<std::string> jobsLeft() const {
    std::vector<std::string> out;
    for (const auto& dir : fs::directory_iterator(tmp_.path())) {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        auto n = e.path().filename().string();
        if (e.is_directory() && (!n.starts_with(".") || n.starts_with(".staging-") || n.starts_with(".done-"))) {
          out.push_back(n);
        }
      }
    }
    return out;
  }

  // Every acknowledged job attached exactly once with its own bytes, nothing else attached, and
  // no hook run twice.
  void checkInvariants(const std::string& trace) const {
    SCOPED_TRACE(trace);
    auto attached = routes_->AttachedByName();
    for (const auto& [name, bytes] : acked_) {
      ASSERT_EQ(attached[name].size(), 1u) << name;
      auto stored = routes_->Stored(attached[name][0]);
      ASSERT_TRUE(stored) << name;
      EXPECT_EQ(stored->sha256, fake::Sha256Hex(bytes)) << name;
    }
    for (const auto& [name, paths] : attached) EXPECT_TRUE(acked_.contains(name)) << name;
    for (const auto& [id, n] : hooks_) EXPECT_EQ(n, 1) << id;
    EXPECT_LE(hooks_.size(), acked_.size());
    EXPECT_TRUE(jobsLeft().empty());
  }

  static std::string bytesOf(int i) {
    std::string b(1000 + 37 * i, '\0');
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) & 0xff);
    return b;
  }

  fake::UploadRoutes& routes() { return *routes_; }

 private:
  qp_testing::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::UploadRoutes> routes_;
  std::map<std::string, std::string> acked_;  // file name -> bytes
  std::map<std::string, int> hooks_;          // job id -> hook calls
};

// Each call of these kinds failing once, in turn, while the worker runs two jobs (one of them
// through a lost attach answer and its verification): the worker recovers on its own.
TEST(WorkerFaults, EveryFailedCallIsRecovered) {
  for (FileOp op : {FileOp::kRead, FileOp::kCreate, FileOp::kWrite, FileOp::kSync, FileOp::kClose, FileOp::kRename,
                    FileOp::kRemove, FileOp::kList, FileOp::kMakeDir, FileOp::kSyncDir, FileOp::kStat, FileOp::kLock}) {
    for (std::uint64_t n = 1;; ++n) {
      std::string trace = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n);
      Rig rig;
      base::FaultFileSystem ffs;
      auto q = rig.open(ffs);
      ASSERT_TRUE(q);
      rig.enqueue(*q, 1);
      rig.enqueue(*q, 2);
      rig.routes().Script(fake::UploadStep::kAttach, {.status = 502, .apply = true});
      auto before = ffs.Calls(op);
      ffs.FailNth(op, n);
      ASSERT_TRUE(rig.drain(*q)) << trace;
      bool hit = ffs.Calls(op) - before >= n;
      rig.checkInvariants(trace);
      if (!hit) break;
      ASSERT_LT(n, 200u) << trace;
    }
  }
}

// A power cut at every file-system call of the worker's run (what was not synced is lost, the
// process is gone), then a restart on the same folder.
TEST(WorkerFaults, PowerCutAtEveryCall) {
  for (std::uint64_t n = 1;; ++n) {
    std::string trace = "call " + std::to_string(n);
    Rig rig;
    base::FaultFileSystem ffs;
    auto q = rig.open(ffs);
    ASSERT_TRUE(q);
    rig.enqueue(*q, 1);
    rig.enqueue(*q, 2);
    rig.routes().Script(fake::UploadStep::kAttach, {.status = 503, .apply = true});
    auto before = ffs.Calls(FileOp::kAny);
    ffs.CrashAtNth(FileOp::kAny, n);
    for (int i = 0; i < 20 && ffs.Calls(FileOp::kAny) - before < n; ++i) {
      if (!rig.drain(*q)) break;
    }
    bool hit = ffs.Calls(FileOp::kAny) - before >= n;
    q.reset();
    ffs.ClearFaults();
    auto reopened = rig.open(ffs);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(rig.drain(*reopened)) << trace;
    rig.checkInvariants(trace);
    if (!hit) break;
    ASSERT_LT(n, 500u);
  }
}

// A power cut during an enqueue, with the worker then run on the reopened queue: the earlier job
// arrives once, the interrupted one at most once and whole.
TEST(WorkerFaults, PowerCutDuringEnqueueThenUpload) {
  for (std::uint64_t n = 1;; ++n) {
    std::string trace = "call " + std::to_string(n);
    Rig rig;
    base::FaultFileSystem ffs;
    auto q = rig.open(ffs);
    ASSERT_TRUE(q);
    rig.enqueue(*q, 1);
    auto before = ffs.Calls(FileOp::kAny);
    ffs.CrashAtNth(FileOp::kAny, n);
    Data d;
    d.Document = 9;
    d.Name = "cut.jpg";
    d.ContentType = "image/jpeg";
    d.Bytes = Rig::bytesOf(9);
    auto got = q->EnqueueData(base::Context::Background(), d);
    bool hit = ffs.Calls(FileOp::kAny) - before >= n;
    q.reset();
    ffs.ClearFaults();
    auto reopened = rig.open(ffs);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(rig.drain(*reopened)) << trace;
    auto attached = rig.routes().AttachedByName();
    EXPECT_EQ(attached["f1.jpg"].size(), 1u) << trace;
    EXPECT_LE(attached["cut.jpg"].size(), 1u) << trace;
    if (!attached["cut.jpg"].empty()) {
      EXPECT_EQ(rig.routes().Stored(attached["cut.jpg"][0])->sha256, fake::Sha256Hex(d.Bytes)) << trace;
    }
    if (!hit) {
      EXPECT_TRUE(got);
      EXPECT_EQ(attached["cut.jpg"].size(), 1u);
      break;
    }
    EXPECT_FALSE(got) << trace;
    ASSERT_LT(n, 200u);
  }
}

}  // namespace
}  // namespace sablekit::uploads
