/*
 * Wraps another FileSystem so tests can make chosen calls fail and can simulate a power cut that
 * rolls the disk back to what was synced. Every public call first goes through checkLocked under
 * mu_, which counts it, fires matching faults and, for a crash fault, runs crashLocked before the
 * call reaches the disk. Calls that change names first record the name's on-disk state with
 * touchLocked. Each name then keeps two Node pointers: live follows every change, and durable is
 * copied from live by a SyncDir of the parent folder. File handles share their Node with names_
 * and publish their bytes into it on Sync; crashLocked rebuilds the disk from the durable view,
 * forgets every name and bumps generation_ so older handles fail.
 */
#include "sablekit/base/fault_filesystem.h"

#include <cerrno>
#include <limits>

namespace sablekit::base {

namespace fs = std::filesystem;

namespace {

// Verb used in injected-fault messages; kCreate reads as "open" and both sync kinds read as
// "sync", so a message does not tell a file sync from a folder sync.
const char* opName(FileOp op) {
  switch (op) {
    case FileOp::kAny:
      return "call";
    case FileOp::kRead:
      return "read";
    case FileOp::kCreate:
      return "open";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSync:
      return "sync";
    case FileOp::kClose:
      return "close";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kList:
      return "list";
    case FileOp::kMakeDir:
      return "mkdir";
    case FileOp::kSyncDir:
      return "sync";
    case FileOp::kStat:
      return "stat";
    case FileOp::kLock:
      return "lock";
  }
  return "call";
}

// True only when path lies strictly below dir, compared component by component: with dir /a/b, the
// path /a/b/c is under it, but /a/b itself and /a/bc are not.
bool isUnder(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

// Removes path and, for a folder, everything in it.
Result<void> removeAll(FileSystem& target, const fs::path& path) {
  // Callers pass the wrapped target, so these Stat, List and Remove calls are neither counted nor
  // faulted.
  auto info = target.Stat(path);
  // A name that is already gone counts as removed, so a tree that no longer exists is no error.
  if (!info) return info.error().IsNotExist() ? Result<void>() : Fail(info.error());
  // Children are removed first, so the folder is empty by the time Remove reaches it.
  if (info->directory) {
    auto names = target.List(path);
    if (!names) return Fail(names.error());
    for (const auto& name : *names) {
      if (auto r = removeAll(target, path / name); !r) return r;
    }
  }
  return target.Remove(path);
}

}  // namespace

const Error& InjectedFault() {
  // Built once on first use; the EIO layer beneath the message is what callers see from Code().
  static const Error e = Error::WrapAs("injected fault", Error::FromErrno(EIO, "injected fault"));
  return e;
}

// Handle returned by Create: each of its calls is counted and faulted like the owner's own calls,
// and its bytes become the Node's synced content only when Sync succeeds.
class FaultFileSystem::File final : public WritableFile {
 public:
  File(FaultFileSystem* owner, fs::path path, std::shared_ptr<Node> node, std::unique_ptr<WritableFile> file,
       std::uint64_t generation)
      : owner_(owner),
        path_(std::move(path)),
        node_(std::move(node)),
        file_(std::move(file)),
        generation_(generation) {}

  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(owner_->mu_);
    if (auto r = checkLocked(FileOp::kWrite); !r) return r;
    auto r = file_->Write(data);
    // Kept only after the target accepted the bytes, so written_ mirrors what this handle has put
    // in the real file.
    if (r) written_.append(data);
    return r;
  }
  Result<void> Sync() override {
    // The hook is fetched under the lock but run without it, so it may block or call back into
    // this object; it runs even if the Sync then fails or crashes.
    if (auto hook = owner_->syncHook()) (*hook)(path_);
    std::lock_guard lock(owner_->mu_);
    if (auto r = checkLocked(FileOp::kSync); !r) return r;
    auto r = file_->Sync();
    if (r) {
      // The Node is shared with names_, so this changes what a crash restores for every name
      // holding it; synced becomes everything written through this handle, not only the bytes
      // since the last Sync.
      node_->synced = written_;
    }
    return r;
  }
  Result<void> Close() override {
    std::lock_guard lock(owner_->mu_);
    if (auto r = checkLocked(FileOp::kClose); !r) return r;
    // Close publishes nothing: unsynced writes are still lost to a crash after a successful Close.
    return file_->Close();
  }

 private:
  Result<void> checkLocked(FileOp op) {
    // The owner's check comes first, so a call on a stale handle is still counted and can still
    // fire faults.
    if (auto r = owner_->checkLocked(op, path_); !r) return r;
    // A crash took the file's unsynced data; what this handle would write now belongs to nothing.
    if (generation_ != owner_->generation_)
      return Fail(Error::Wrap(std::string(opName(op)) + " " + path_.string() + ": ", InjectedFault()));
    return {};
  }

  FaultFileSystem* owner_;
  fs::path path_;
  std::shared_ptr<Node> node_;          // guarded by owner_->mu_
  std::unique_ptr<WritableFile> file_;  // guarded by owner_->mu_
  std::string written_;                 // guarded by owner_->mu_; everything written through this handle
  // Value of owner_->generation_ when Create ran; any later crash makes the handle stale.
  std::uint64_t generation_;
};

FaultFileSystem::FaultFileSystem(FileSystem& target) : target_(target) {}

FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::BeforeSync(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(mu_);
  beforeSync_ = std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook));
}

std::shared_ptr<const std::function<void(const fs::path&)>> FaultFileSystem::syncHook() const {
  std::lock_guard lock(mu_);
  return beforeSync_;
}

// Key for names_: absolute when possible (otherwise the path as given), normalised and without a
// trailing separator, so "d/", "./d" and "d" share one entry; the root keeps its separator.
fs::path FaultFileSystem::keyOf(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // For example, "/tmp/d/" has an empty filename, so its parent path "/tmp/d" becomes the key.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

void FaultFileSystem::FailNth(FileOp op, std::uint64_t n, bool sticky) {
  std::lock_guard lock(mu_);
  // An n of 0 is taken as 1, the next call.
  faults_.push_back(Fault{op, n == 0 ? 1 : n, sticky, false});
}

void FaultFileSystem::CrashAtNth(FileOp op, std::uint64_t n) {
  std::lock_guard lock(mu_);
  // Crash faults are never sticky: once one fires, down_ keeps every later call failing instead.
  faults_.push_back(Fault{op, n == 0 ? 1 : n, false, true});
}

void FaultFileSystem::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  // Only the failing state is cleared; content rolled back by a crash stays as it is, and handles
  // from before the crash stay stale.
  down_ = false;
}

std::uint64_t FaultFileSystem::Calls(FileOp op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Every call counts, failed or not, under its own kind and under kAny. Each matching fault that
// has not fired loses one from its countdown and fires at zero; several can fire on one call, and
// a fired sticky fault fails every later matching call. Example: FailNth(kStat, 2) lets the first
// Stat pass with countdown 1, fails the second, and is then erased.
Result<void> FaultFileSystem::checkLocked(FileOp op, const fs::path& path) {
  ++calls_[op];
  ++calls_[FileOp::kAny];
  bool fail = down_;
  bool crash = false;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->op != FileOp::kAny && it->op != op) {
      ++it;
      continue;
    }
    if (it->triggered) {
      fail = true;  // only sticky faults stay after they fired
      ++it;
      continue;
    }
    if (--it->countdown > 0) {
      ++it;
      continue;
    }
    fail = true;
    crash = crash || it->crash;
    if (it->sticky) {
      it->triggered = true;
      ++it;
    } else {
      it = faults_.erase(it);
    }
  }
  // The crash runs before the caller reaches the target, so the failed call has no effect; a
  // restore error is dropped because this call fails anyway.
  if (crash) {
    (void)crashLocked();
    down_ = true;
  }
  if (!fail) return {};
  // The message names the verb and path, such as "write /tmp/x: ", and wraps InjectedFault so
  // Error::Is still finds it.
  return Fail(Error::Wrap(std::string(opName(op)) + " " + path.string() + ": ", InjectedFault()));
}

// Records a name the first time it is seen since the last crash and takes what the disk holds now
// as synced: both views share one Node, or stay null when Stat fails for any reason. It must run
// before the target call changes the name, or the earlier state is lost. These target calls bypass
// counting and faults.
FaultFileSystem::Name& FaultFileSystem::touchLocked(const fs::path& key) {
  auto it = names_.find(key);
  if (it != names_.end()) return it->second;
  std::shared_ptr<Node> node;
  if (auto info = target_.Stat(key)) {
    node = std::make_shared<Node>();
    node->mode = info->mode;
    if (info->directory) {
      node->directory = true;
    } else if (!info->regular) {
      // Anything Stat reports as neither a folder nor a regular file is marked special, so a crash
      // neither rewrites nor removes it.
      node->special = true;
    } else if (auto content = target_.ReadFile(key, std::numeric_limits<std::size_t>::max() - 1)) {
      node->synced = std::move(*content);
    } else {
      node->special = true;  // unreadable: never restored
    }
  }
  return names_.emplace(key, Name{node, node}).first->second;
}

Result<void> FaultFileSystem::Crash() {
  std::lock_guard lock(mu_);
  return crashLocked();
}

Result<void> FaultFileSystem::crashLocked() {
  // Bumping first makes every File created before now fail its next call.
  ++generation_;
  // A name survives when it and every tracked folder above it survive.
  auto survivor = [&](const fs::path& key) -> std::shared_ptr<Node> {
    auto own = names_.find(key);
    if (own == names_.end() || !own->second.durable) return nullptr;
    // Untracked ancestors are taken as present; the walk stops at the root, whose parent is
    // itself.
    for (fs::path p = key.parent_path();; p = p.parent_path()) {
      auto it = names_.find(p);
      if (it != names_.end() && (!it->second.durable || !it->second.durable->directory)) return nullptr;
      if (p == p.parent_path()) break;
    }
    return own->second.durable;
  };
  Result<void> result;
  auto keep = [&](Result<void> r) {
    // Only the first error is kept, and restoring goes on past it so as much as possible is rolled
    // back.
    if (!r && result) result = std::move(r);
  };
  // Parents come before their children in the map's order: folders are back before their files.
  for (const auto& [key, name] : names_) {
    auto want = survivor(key);
    // Names whose durable view is absent are handled by the removal loop; special ones are never
    // touched.
    if (!want || want->special) continue;
    auto now = target_.Stat(key);
    if (want->directory) {
      // A folder already there keeps its current mode and contents; its children are handled
      // through their own entries.
      if (now && now->directory) continue;
      if (now) keep(removeAll(target_, key));
      // Anything else holding the name is removed before the folder is made.
      keep(target_.MakeDir(key, want->mode));
      continue;
    }
    if (now && now->directory) keep(removeAll(target_, key));
    // The file is rewritten in full from the synced copy, even if unchanged; truncation drops
    // whatever unsynced bytes the disk held.
    auto file = target_.Create(key, CreateMode::kTruncate, want->mode);
    if (!file) {
      keep(Fail(file.error()));
      continue;
    }
    keep((*file)->Write(want->synced));
    keep((*file)->Close());
  }
  // Children before their parents: names that did not survive go.
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    if (survivor(it->first)) continue;
    if (it->second.durable && it->second.durable->special) continue;
    keep(removeAll(target_, it->first));
  }
  // With every name forgotten, the disk as it now stands is the synced state, and the next touch
  // reads it afresh.
  names_.clear();
  return result;
}

Result<std::string> FaultFileSystem::ReadFile(const fs::path& path, std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kRead, path); !r) return Fail(r.error());
  return target_.ReadFile(path, max_bytes);
}

Result<std::unique_ptr<WritableFile>> FaultFileSystem::Create(const fs::path& path, CreateMode how, unsigned mode) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kCreate, path); !r) return Fail(r.error());
  // Recorded before Create, so a truncated or new file can be rolled back to what it held before.
  Name& name = touchLocked(keyOf(path));
  auto file = target_.Create(path, how, mode);
  if (!file) return Fail(file.error());
  // An existing regular file keeps its Node, whose synced content stays the old bytes until a
  // handle syncs; a name that was absent, a folder or special gets a fresh empty Node.
  if (!name.live || name.live->directory || name.live->special) {
    name.live = std::make_shared<Node>();  // a new file: empty until synced
  }
  // Because live and durable can share this Node, the new mode also applies to the durable view.
  name.live->mode = mode;
  // The handle holds the Node, not the name, so after a Rename its Sync still reaches the moved
  // file.
  return std::unique_ptr<WritableFile>(new File(this, path, name.live, std::move(*file), generation_));
}

Result<void> FaultFileSystem::Rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mu_);
  // Counted and faulted against the source path only.
  if (auto r = checkLocked(FileOp::kRename, from); !r) return r;
  auto kfrom = keyOf(from), kto = keyOf(to);
  // Both ends are recorded before the rename, so a crash can bring back the source and the old
  // destination.
  Name& src = touchLocked(kfrom);
  Name& dst = touchLocked(kto);
  if (auto r = target_.Rename(from, to); !r) return r;
  if (src.live && src.live->directory) {
    // A folder's rename counts as synced at once; the names below both ends are forgotten, so
    // what is on the disk there now counts as synced too.
    for (auto it = names_.begin(); it != names_.end();) {
      // isUnder is strict, so kfrom and kto themselves stay, and the src and dst references remain
      // valid through these erasures.
      it = isUnder(it->first, kfrom) || isUnder(it->first, kto) ? names_.erase(it) : std::next(it);
    }
    dst.durable = dst.live = src.live;
    src.durable = src.live = nullptr;
    return {};
  }
  // Renaming a name onto itself leaves it as it is; without this check the move would leave it
  // null.
  if (&src != &dst) {
    // Only the live view moves: the old destination stays durable, and the source stays present
    // after a crash, until their folders are synced.
    dst.live = std::move(src.live);
    src.live = nullptr;
  }
  return {};
}

Result<void> FaultFileSystem::Remove(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kRemove, path); !r) return r;
  Name& name = touchLocked(keyOf(path));
  // On success only live is cleared; durable keeps the old Node until the folder is synced, so a
  // crash brings the name back.
  if (auto r = target_.Remove(path); !r) return r;
  name.live = nullptr;
  return {};
}

Result<std::vector<std::string>> FaultFileSystem::List(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kList, dir); !r) return Fail(r.error());
  return target_.List(dir);
}

Result<void> FaultFileSystem::MakeDir(const fs::path& dir, unsigned mode) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kMakeDir, dir); !r) return r;
  Name& name = touchLocked(keyOf(dir));
  if (auto r = target_.MakeDir(dir, mode); !r) return r;
  // A fresh folder Node is not durable until its parent is synced; files synced inside it go with
  // it in a crash, because survivor checks ancestors.
  name.live = std::make_shared<Node>();
  name.live->directory = true;
  name.live->mode = mode;
  return {};
}

Result<void> FaultFileSystem::SyncDir(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kSyncDir, dir); !r) return r;
  if (auto r = target_.SyncDir(dir); !r) return r;
  auto kdir = keyOf(dir);
  for (auto& [key, name] : names_) {
    // Only direct entries of the folder change; deeper names need a SyncDir of their own folder.
    if (key.parent_path() == kdir) name.durable = name.live;
  }
  return {};
}

// Read-only calls are counted and faulted but leave names_ untouched.
Result<FileInfo> FaultFileSystem::Stat(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kStat, path); !r) return Fail(r.error());
  return target_.Stat(path);
}

Result<std::unique_ptr<FileLock>> FaultFileSystem::Lock(const fs::path& path, unsigned mode) {
  std::lock_guard lock(mu_);
  if (auto r = checkLocked(FileOp::kLock, path); !r) return Fail(r.error());
  return target_.Lock(path, mode);
}

}  // namespace sablekit::base
