#include "sablekit/uploads/queue.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/base/random.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/log/log.h"
#include "sablekit/uploads/job_internal.h"

namespace sablekit::uploads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnqueueLock = ".enqueue.lock";
constexpr std::string_view kStagingPrefix = ".staging-";
// A staging folder being made, before its producer lock is held.
constexpr std::string_view kMakingPrefix = ".making-";
// Making a folder takes a few calls: one of another process still being made after this long was
// left by a producer that died. The clean-up comes hourly, so waiting this long delays a dead
// producer's folder by one clean-up at most.
constexpr base::Duration kMakingGrace = std::chrono::minutes(10);
constexpr std::string_view kPayload = "payload";
constexpr std::string_view kRecord = "job.json";
constexpr std::string_view kRecordTmp = "job.tmp";
// Held by a Staged payload's producer for as long as it writes.
constexpr std::string_view kProducerLock = "producer.lock";
constexpr std::size_t kCopyChunk = 1 << 20;

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Both errors in one, so that a failed close is not hidden behind a failed write.
base::Error join(const base::Error& a, const base::Error& b) { return base::Error::Wrap(a.Message() + "\n", b); }

bool parseFlag(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// A source file as first seen, to tell whether it changed while it was copied or queued.
struct SourceStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool sameContent(const struct stat& st) const {
    return st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
  static SourceStamp Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A staged payload with its record written, waiting for its group's commit.
struct Committing {
  Staged* staged;
  const Job* job;
  const base::Context* ctx;
  std::optional<base::Result<std::string>> result;  // set once it is committed or given up
};

}  // namespace

// The producers of one queue that are ready to be committed together.
struct Queue::CommitGroup {
  std::mutex mu;
  std::condition_variable done;    // a result was set, or the leader stepped down
  std::vector<Committing*> ready;  // guarded by mu; for the next leader
  bool leading = false;            // guarded by mu; a producer is committing a group
};

namespace {

// The folders this process is making, by path. Between its mkdir and its lock a folder cannot
// tell the clean-up that its producer is alive; the clean-up of this process asks here instead.
struct MakingNow {
  std::mutex mu;
  std::set<fs::path> paths;  // guarded by mu
};
MakingNow& makingNow() {
  static MakingNow* m = new MakingNow;  // never destroyed: producers may still run at exit
  return *m;
}

// Registers a folder as being made for as long as it lives.
class MakingFolder {
 public:
  explicit MakingFolder(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(makingNow().mu);
    makingNow().paths.insert(path_);
  }
  ~MakingFolder() {
    std::lock_guard lock(makingNow().mu);
    makingNow().paths.erase(path_);
  }
  MakingFolder(const MakingFolder&) = delete;
  MakingFolder& operator=(const MakingFolder&) = delete;

 private:
  fs::path path_;
};

bool beingMadeHere(const fs::path& path) {
  std::lock_guard lock(makingNow().mu);
  return makingNow().paths.contains(path);
}

}  // namespace

const base::Error& LockHeld() {
  static const base::Error e("queue lock is held");
  return e;
}

const base::Error& DiskNearlyFull() {
  static const base::Error e("too little disk space left to queue the upload");
  return e;
}

const base::Error& RecordTooLarge() {
  static const base::Error e("upload record too large");
  return e;
}

std::string ContentType(std::string_view name) {
  auto ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  return "";
}

base::Result<Request> ParseRequest(const protocol::Request& request) {
  auto doc = protocol::Arg<std::string>(request, 0);
  if (!doc) return base::Fail(doc.error());
  auto path = protocol::Arg<std::string>(request, 1);
  if (!path) return base::Fail(path.error());
  auto replace = protocol::Arg<std::string>(request, 2);
  if (!replace) return base::Fail(replace.error());
  auto keep = protocol::Arg<std::string>(request, 3);
  if (!keep) return base::Fail(keep.error());
  Request out;
  auto [end, ec] = std::from_chars(doc->data(), doc->data() + doc->size(), out.Document);
  if (ec != std::errc() || end != doc->data() + doc->size() || doc->empty() || out.Document <= 0) {
    return base::Fail("UploadDocument requires a positive document ID");
  }
  if (!parseFlag(*replace, out.Replace)) return base::Fail("invalid UploadDocument replace flag");
  if (!parseFlag(*keep, out.DoNotDelete)) return base::Fail("invalid UploadDocument doNotDelete flag");
  out.Path = *path;
  return out;
}

std::string FolderName(const session::Session& session, std::int64_t user) {
  std::string identity = user != 0 ? "user:" + std::to_string(user) : "credential:" + sha256Hex(session.Token);
  base::Json list = base::Json::array({session::Origin(session.BaseURL), session.OrgID, identity});
  return sha256Hex(base::Marshal(list));
}

Queue::Queue(fs::path root, session::Session session, base::FileSystem& fs, base::Clock& clock, Options options)
    : root_(std::move(root)),
      session_(std::move(session)),
      fs_(fs),
      clock_(clock),
      checkpoint_(std::move(options.Checkpoint)),
      free_space_(options.FreeSpace ? std::move(options.FreeSpace)
                                    : [](const fs::path& dir) -> base::Result<std::uint64_t> {
                                        struct statvfs st {};
                                        if (::statvfs(dir.c_str(), &st) != 0) {
                                          return base::Fail(base::Error::FromErrno(errno, "statvfs", dir.string()));
                                        }
                                        return std::uint64_t{st.f_bavail} * st.f_frsize;
                                      }),
      notes_(std::make_unique<FinishedLog>(fs, root_)),
      commitGroup_(std::make_shared<CommitGroup>()) {}

Queue::~Queue() = default;

base::Result<std::unique_ptr<Queue>> Queue::New(const fs::path& root, session::Session session, std::int64_t user,
                                                Options options) {
  if (root.empty() || user < 0) return base::Fail("upload queue requires a storage directory and validated identity");
  if (auto r = session.Validate(); !r) return base::Fail(r.error());
  base::FileSystem& fsys = options.FS ? *options.FS : base::DefaultFileSystem();
  base::Clock& clock = options.Clock ? *options.Clock : session.Clock ? *session.Clock : base::RealClock();
  fs::path dir = root / FolderName(session, user);
  if (auto r = base::MakeDirs(dir, 0700, fsys); !r) return base::Fail(r.error());
  return std::unique_ptr<Queue>(new Queue(std::move(dir), std::move(session), fsys, clock, std::move(options)));
}

base::Result<std::unique_ptr<base::FileLock>> Queue::tryLock(const fs::path& file) {
  auto lock = fs_.Lock(file, 0600);
  if (!lock && lock.error().Code() == std::errc::operation_would_block) return base::Fail(LockHeld());
  return lock;
}

namespace {

// Removes the folders among `names` (of `root`) whose name begins with `prefix` and whose
// producer lock can be taken: their producer died. True when one was removed.
bool sweepDead(base::FileSystem& fsys, const fs::path& root, const std::vector<std::string>& names,
               std::string_view prefix, std::string_view own) {
  bool removed = false;
  for (const auto& n : names) {
    if (!n.starts_with(prefix) || n == own) continue;
    auto producer = fsys.Lock(root / n / kProducerLock, 0600);
    if (!producer && producer.error().Code() == std::errc::operation_would_block) continue;
    // A Staged payload dropped meanwhile removes its own folder.
    if (!producer && producer.error().IsNotExist()) continue;
    // One that cannot be removed now is tried again by the next sweep.
    if (base::RemoveAll(root / n, fsys)) removed = true;
  }
  return removed;
}

}  // namespace

// A staging folder is alive while its producer holds the folder's producer lock. The sweep runs
// under the enqueue lock, so a committing producer, which gives its producer lock up under that
// lock, is never taken for a dead one; a folder whose producer lock the sweep can take was left by
// a producer that died. A folder gets its staging name only once its producer lock is held.
// `names` is the queue folder's listing; `own` a staging folder to leave alone.
bool Queue::sweepStaging(const std::vector<std::string>& names, std::string_view own) {
  return sweepDead(fs_, root_, names, kStagingPrefix, own);
}

void Queue::sweepDeadStaging() {
  // While a producer commits, its own sweep does the same.
  auto lock = tryLock(root_ / kEnqueueLock);
  if (!lock) return;
  auto names = fs_.List(root_);
  if (!names) return;
  // Also the folders of producers that died while making one. A folder takes its lock only after
  // it was made, so its lock being free does not show that its producer died: this process's own
  // are known, and one of another process is taken only when an earlier clean-up, long enough
  // ago, saw it already.
  const auto now = clock_.Now();
  std::vector<std::string> dead;
  std::map<std::string, base::WallTime> seen;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : *names) {
      if (!n.starts_with(kMakingPrefix) || beingMadeHere(root_ / n)) continue;
      auto was = making_seen_.find(n);
      // A clock set back counts from now.
      const base::WallTime since = was == making_seen_.end() || was->second > now ? now : was->second;
      if (now - since >= kMakingGrace) {
        dead.push_back(n);
      } else {
        seen.emplace(n, since);
      }
    }
    making_seen_ = std::move(seen);  // only names still there: bounded by the folder
  }
  const bool staging = sweepStaging(*names, "");
  if (sweepDead(fs_, root_, dead, kMakingPrefix, "") || staging) (void)fs_.SyncDir(root_);
}

base::Result<std::string> Queue::boundedRecord(const Job& job) {
  std::string record = MarshalJob(job);
  if (record.size() > kMaxJobRecord) {
    return base::Fail(base::Error::WrapAs("upload record too large: name, scanner, barcodes and meta take " +
                                              std::to_string(record.size()) + " bytes, at most " +
                                              std::to_string(kMaxJobRecord) + " bytes",
                                          RecordTooLarge()));
  }
  return record;
}

void Queue::signal() {
  std::lock_guard lock(mu_);
  wake_ = true;
  woken_.notify_all();
}

Job Queue::jobOf(const Data& data, const PageCounter* payload) {
  Job job;
  job.Document = data.Document;
  job.Name = data.Name;
  job.ContentType = data.ContentType;
  job.Replace = data.Replace;
  job.Pages = data.Pages;
  if (job.Pages == 0 && data.ContentType == "application/pdf") {
    if (payload != nullptr) {
      job.Pages = payload->Pages();
    } else {
      PageCounter counter;
      counter.Feed(data.Bytes);
      job.Pages = counter.Pages();
    }
  }
  job.Scanner = data.Scanner;
  job.Barcodes = data.Barcodes;
  job.BarcodeMiss = data.BarcodeMiss;
  job.Meta = data.Meta;
  return job;
}

base::Result<std::string> Queue::EnqueueData(const base::Context& ctx, const Data& data) {
  if (data.Document <= 0 || data.Name.empty() || data.ContentType.empty()) {
    return base::Fail("upload requires a document, name and content type");
  }
  Job job = jobOf(data, nullptr);
  auto record = boundedRecord(job);
  if (!record) return base::Fail(record.error());
  auto staged = Stage(ctx);
  if (!staged) return base::Fail(staged.error());
  (*staged)->pages_.reset();           // counted from the bytes already
  (void)(*staged)->Write(data.Bytes);  // a failure is kept and reported by the commit
  return commitStaged(ctx, **staged, job, *record);
}

Staged::Staged(base::FileSystem& fs, fs::path dir, std::unique_ptr<base::FileLock> alive,
               std::unique_ptr<base::WritableFile> payload, std::function<bool(std::uint64_t)> room)
    : fs_(fs),
      dir_(std::move(dir)),
      alive_(std::move(alive)),
      payload_(std::move(payload)),
      room_(std::move(room)),
      pages_(std::make_unique<PageCounter>()) {}

// The folder goes while the producer lock is still held, so the sweep never takes a folder being
// removed for a dead one.
Staged::~Staged() {
  if (!settled_) (void)base::RemoveAll(dir_, fs_);
}

base::Result<void> Staged::Write(std::string_view bytes) {
  if (err_) return base::Fail(*err_);
  if (!room_(bytes.size())) {
    err_ = DiskNearlyFull();
    return base::Fail(*err_);
  }
  if (auto r = payload_->Write(bytes); !r) {
    err_ = r.error();
    return r;
  }
  if (pages_) pages_->Feed(bytes);
  size_ += bytes.size();
  return {};
}

fs::path Staged::Path() const { return dir_ / kPayload; }

// Waits for no lock: a producer copying a large file, or a page still on its way, never holds up
// other producers. The folder is made under a name that only the worker's clean-up looks at, and
// that clean-up leaves it alone while it is being made; it takes the staging name only once its
// producer lock is held, so no sweep ever takes it for a dead producer's.
base::Result<std::unique_ptr<Staged>> Queue::Stage(const base::Context& ctx) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const std::string suffix = base::RandomHex(8);
    const fs::path making = root_ / (std::string(kMakingPrefix) + suffix);
    const fs::path dir = root_ / (std::string(kStagingPrefix) + suffix);
    const MakingFolder registered(making);
    if (auto r = fs_.MakeDir(making, 0700); !r) {
      // A name another producer drew as well: draw again. Gone before its mode was set: taken by
      // another process's clean-up after all, as below.
      if (attempt < kTries && (r.error().Code() == std::errc::file_exists || r.error().IsNotExist())) continue;
      (void)base::RemoveAll(making, fs_);
      return base::Fail(r.error());
    }
    auto made = [&]() -> base::Result<std::unique_ptr<Staged>> {
      auto alive = fs_.Lock(making / kProducerLock, 0600);
      if (!alive) return base::Fail(alive.error());
      auto payload = fs_.Create(making / kPayload, base::CreateMode::kExclusive, 0600);
      if (!payload) return base::Fail(payload.error());
      if (auto r = fs_.Rename(making, dir); !r) return base::Fail(r.error());
      auto room = [this](std::uint64_t bytes) { return Room(bytes).has_value(); };
      return std::unique_ptr<Staged>(new Staged(fs_, dir, std::move(*alive), std::move(*payload), room));
    }();
    if (made) return made;
    (void)base::RemoveAll(making, fs_);
    // Only the worker's clean-up of another process could have taken it, and only after this
    // producer stalled for long before taking its lock. Start over then.
    const auto code = made.error().Code();
    if (attempt < kTries && (code == std::errc::operation_would_block || made.error().IsNotExist())) continue;
    return made;
  }
}

base::Result<void> Queue::Room(std::uint64_t bytes) const {
  // A disk whose free space cannot be told is taken to have room: it is the disk's own refusal
  // then that ends the payload.
  auto free = free_space_(root_);
  if (!free || (*free >= bytes && *free - bytes >= kDiskReserve)) return {};
  return base::Fail(DiskNearlyFull());
}

base::Result<std::string> Queue::EnqueueStaged(const base::Context& ctx, std::unique_ptr<Staged> staged,
                                               const Data& data) {
  if (!staged) return base::Fail("upload requires a staged payload");
  if (data.Document <= 0 || data.Name.empty() || data.ContentType.empty()) {
    return base::Fail("upload requires a document, name and content type");
  }
  Job job = jobOf(data, staged->pages_.get());
  auto record = boundedRecord(job);
  if (!record) return base::Fail(record.error());
  return commitStaged(ctx, *staged, job, *record);
}

base::Result<void> Staged::Finish() {
  if (err_) return base::Fail(*err_);
  if (finished_) return {};
  std::optional<base::Error> err;
  if (auto r = payload_->Sync(); !r) err = r.error();
  if (auto r = payload_->Close(); !r) err = err ? join(*err, r.error()) : r.error();
  if (err) {
    err_ = *err;
    return base::Fail(*err);
  }
  finished_ = true;
  return {};
}

base::Result<std::string> Queue::commitStaged(const base::Context& ctx, Staged& staged, const Job& job,
                                              const std::string& record) {
  if (!staged.finished_) {
    if (auto r = staged.Finish(); !r) return base::Fail(r.error());  // the folder goes with `staged`
    checkpoint("payload written");
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // The record goes beside the payload before the commit, so that its syncs too overlap those of
  // other producers. The staging folder is flushed with it, for the payload's name as well.
  if (auto r = base::WriteFileAtomicVia(staged.dir_ / kRecord, staged.dir_ / kRecordTmp, record, 0600, fs_); !r) {
    return base::Fail(r.error());
  }
  checkpoint("record written");

  // One producer at a time leads: it takes every payload that is ready to be committed, also those
  // of producers that come while it waits for the lock, and commits them under one hold of the
  // enqueue lock and one flush of the queue folder. So producers wait for each other's renames,
  // never for each other's payload and record syncs, and a burst of them shares one folder flush.
  const std::shared_ptr<CommitGroup> g = commitGroup_;
  auto settle = [&g](Committing& c, base::Result<std::string> result) {
    std::lock_guard lock(g->mu);
    c.result = std::move(result);
    g->done.notify_all();
  };
  // Commits `group`; returns those left to another leader once the leader's own context ended
  // while it waited for the lock.
  auto commitGroup = [&](Committing& leader, std::vector<Committing*> group) -> std::vector<Committing*> {
    auto joinNewcomers = [&] {
      std::lock_guard lock(g->mu);
      group.insert(group.end(), g->ready.begin(), g->ready.end());
      g->ready.clear();
    };
    // Each waits for the lock as long as its own context lets it: the wait is cut short whenever
    // one of them ends, and goes on for the others.
    std::unique_ptr<base::FileLock> lock;
    for (;;) {
      joinNewcomers();
      std::erase_if(group, [&](Committing* c) {
        auto err = c->ctx->Err();
        if (err) settle(*c, base::Fail(*err));
        return err.has_value();
      });
      if (leader.ctx->Done()) return group;
      auto held = tryLock(root_ / kEnqueueLock);
      if (held) {
        lock = std::move(*held);
        break;
      }
      if (!held.error().Is(LockHeld())) {
        for (auto* c : group) settle(*c, base::Fail(held.error()));
        return {};
      }
      auto [anyEnded, cancel] = base::WithCancel(base::Context::Background());
      std::vector<base::Context::Registration> watching;
      watching.reserve(group.size());
      for (auto* c : group) watching.push_back(c->ctx->OnDone(cancel));
      (void)clock_.Sleep(anyEnded, std::chrono::milliseconds(50));
    }
    joinNewcomers();

    auto names = fs_.List(root_);
    if (!names) {
      for (auto* c : group) settle(*c, base::Fail(names.error()));
      return {};
    }
    (void)sweepStaging(*names, "");  // made durable by the commit's SyncDir; the group's own are alive
    // Names keep increasing even when the clock goes back.
    auto now = clock_.Now().time_since_epoch();
    std::uint64_t seq =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    for (const auto& n : *names) {
      if (n.size() <= 19) continue;
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + 19, v);
      if (ec == std::errc() && end == n.data() + 19 && v >= seq) seq = v + 1;
    }
    // A failure is cleared away under the enqueue lock, as the producer lock may be gone.
    auto fail = [&](Committing& c, const base::Error& why) {
      (void)base::RemoveAll(c.staged->dir_, fs_);
      c.staged->settled_ = true;
      settle(c, base::Fail(why));
    };
    std::vector<std::pair<Committing*, std::string>> renamed;
    for (auto* c : group) {
      // Asked last here: a producer that gave up meanwhile gets nothing queued.
      if (auto err = c->ctx->Err()) {
        settle(*c, base::Fail(*err));
        continue;
      }
      // No sweep runs while the enqueue lock is held: the producer lock has done its work.
      if (auto r = fs_.Remove(c->staged->dir_ / kProducerLock); !r) {
        fail(*c, r.error());
        continue;
      }
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%019llu-", static_cast<unsigned long long>(seq++));
      std::string id = prefix + protocol::ID();
      if (auto r = fs_.Rename(c->staged->dir_, root_ / id); !r) {
        fail(*c, r.error());
        continue;
      }
      renamed.emplace_back(c, std::move(id));
    }
    if (renamed.empty()) return {};
    if (auto r = fs_.SyncDir(root_); !r) {
      // The producers are told their jobs failed, so none may stay behind to be uploaded anyway:
      // each goes back to its staging name and is removed.
      for (auto& [c, id] : renamed) {
        if (!fs_.Rename(root_ / id, c->staged->dir_)) (void)base::RemoveAll(root_ / id, fs_);
        fail(*c, r.error());
      }
      (void)fs_.SyncDir(root_);
      return {};
    }
    for (auto& [c, id] : renamed) {
      c->staged->settled_ = true;
      checkpoint("committed");
      debuglog::Event("upload queued", "job", id, "document", c->job->Document, "bytes", c->staged->size_,
                      "replace", c->job->Replace, "pages", c->job->Pages);
      settle(*c, std::move(id));
    }
    signal();
    return {};
  };

  Committing me{&staged, &job, &ctx, std::nullopt};
  std::unique_lock lock(g->mu);
  g->ready.push_back(&me);
  while (!me.result) {
    if (g->leading) {
      g->done.wait(lock);
      continue;
    }
    g->leading = true;
    std::vector<Committing*> group;
    group.swap(g->ready);
    lock.unlock();
    auto left = commitGroup(me, std::move(group));
    lock.lock();
    g->ready.insert(g->ready.begin(), left.begin(), left.end());
    g->leading = false;
    g->done.notify_all();
  }
  return std::move(*me.result);
}

base::Result<std::string> Queue::Enqueue(const base::Context& ctx, const Request& request) {
  std::string type = request.ContentType.empty() ? ContentType(request.Path) : request.ContentType;
  if (type.empty() || request.Document <= 0) return base::Fail("unsupported document type or invalid document ID");
  Job job;
  job.Document = request.Document;
  job.Name = request.Name.empty() ? fs::path(request.Path).filename().string() : request.Name;
  job.ContentType = type;
  job.Replace = request.Replace;
  job.Meta = request.Meta;
  if (auto record = boundedRecord(job); !record) return base::Fail(record.error());

  Fd src(::open(request.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (src.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", request.Path));
  struct stat before {};
  if (::fstat(src.get(), &before) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", request.Path));
  if (!S_ISREG(before.st_mode)) return base::Fail("upload source must be a regular file");
  auto stamp = SourceStamp::Of(before);

  auto staged = Stage(ctx);
  if (!staged) return base::Fail(staged.error());
  const bool pdf = type == "application/pdf";
  if (!pdf) (*staged)->pages_.reset();
  auto result = [&]() -> base::Result<std::string> {
    std::uint64_t copied = 0;
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", request.Path));
      if (n == 0) break;
      if (auto r = (*staged)->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) {
        return base::Fail(r.error());
      }
      copied += static_cast<std::uint64_t>(n);
    }
    if (auto r = (*staged)->Finish(); !r) return base::Fail(r.error());
    checkpoint("payload written");

    struct stat after {};
    if (::fstat(src.get(), &after) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", request.Path));
    if (copied != static_cast<std::uint64_t>(stamp.size) || !stamp.sameContent(after)) {
      return base::Fail("upload source changed while being queued; source retained");
    }
    if (::close(src.release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", request.Path));

    job.Pages = pdf ? (*staged)->pages_->Pages() : 0;
    return commitStaged(ctx, **staged, job, MarshalJob(job));
  }();
  if (!result) return result;  // the staged payload goes with `staged`

  if (!request.DoNotDelete) {
    std::optional<base::Error> why;
    struct stat now {};
    if (::stat(request.Path.c_str(), &now) != 0) {
      why = base::Error::FromErrno(errno, "stat", request.Path);
    } else if (now.st_dev != stamp.dev || now.st_ino != stamp.ino || !stamp.sameContent(now)) {
      why = base::Error("source changed after staging");
    } else if (::unlink(request.Path.c_str()) != 0) {
      why = base::Error::FromErrno(errno, "remove", request.Path);
    }
    if (why) log::Default().Warn("upload queued; source retained", {{"job", *result}, {"error", *why}});
  }
  return result;
}

}  // namespace sablekit::uploads
