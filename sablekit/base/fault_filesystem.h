// A FileSystem for tests that makes calls fail on cue and simulates a power cut, in the manner of
// LevelDB's fault-injection environment. It works on a real file system underneath (normally
// DefaultFileSystem() in a temporary folder) and remembers what has reached the disk for good:
// Crash() throws away everything that was not synced.
//
// What counts as synced: a file's content as of its last Sync (a file created and never synced is
// empty); a name's existence (create, rename, removal, new folder) once its folder was synced with
// SyncDir. Files and folders that existed before this object first touched them count as synced.
// Not modelled: renaming a folder (its names are taken as synced at once) and hard links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/base/filesystem.h"

namespace sablekit::base {

// The kinds of call, for counting and for aiming faults; kAny matches every call.
enum class FileOp {
  kAny,
  kRead,
  kCreate,
  kWrite,
  kSync,
  kClose,
  kRename,
  kRemove,
  kList,
  kMakeDir,
  kSyncDir,
  kStat,
  kLock,
};

// The error an injected fault ends with (an I/O error, EIO); recognisable with Error::Is.
const Error& InjectedFault();

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& target = DefaultFileSystem());
  ~FaultFileSystem() override;

  // The nth call of kind op from now on (1: the next one) fails with InjectedFault and does
  // nothing. With `sticky`, that call and every later one of the kind fail (a full or broken
  // disk) until ClearFaults.
  void FailNth(FileOp op, std::uint64_t n, bool sticky = false);
  // Before the nth call of kind op from now on takes effect, the machine "loses power": Crash()
  // runs, and that call and every later one fail with InjectedFault until ClearFaults, as if the
  // process had died with the machine.
  void CrashAtNth(FileOp op, std::uint64_t n);
  // Drops every pending fault and brings a crashed file system back to work.
  void ClearFaults();
  // The calls of kind op made so far (kAny: all calls), failed ones included.
  std::uint64_t Calls(FileOp op) const;
  // Runs `hook` with the file's path before each later Sync of a file, outside this object's lock:
  // a slow disk, during which a test can move its clock on.
  void BeforeSync(std::function<void(const std::filesystem::path&)> hook);

  // Simulates a power cut now: every file goes back to its content at its last Sync, and names
  // not made durable by a SyncDir of their folder are undone (created ones vanish, removed or
  // replaced ones come back). Files open at that moment fail every later call. What is left on
  // the disk then counts as synced.
  Result<void> Crash();

  Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes) override;
  Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path, CreateMode how,
                                               unsigned mode) override;
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> Remove(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> List(const std::filesystem::path& dir) override;
  Result<void> MakeDir(const std::filesystem::path& dir, unsigned mode) override;
  Result<void> SyncDir(const std::filesystem::path& dir) override;
  Result<FileInfo> Stat(const std::filesystem::path& path) override;
  Result<std::unique_ptr<FileLock>> Lock(const std::filesystem::path& path, unsigned mode) override;

 private:
  class File;
  // What a name points to: a file (with its synced content) or a folder. Shared between the
  // synced and the current view of names, as an inode is between directory entries.
  struct Node {
    bool directory = false;
    bool special = false;  // neither a file nor a folder: left alone
    unsigned mode = 0600;
    std::string synced;  // a file's content as of its last Sync
  };
  struct Name {
    std::shared_ptr<Node> durable;  // what the name holds after a crash; null: absent
    std::shared_ptr<Node> live;     // what it holds now; null: absent
  };
  struct Fault {
    FileOp op;
    std::uint64_t countdown;
    bool sticky;
    bool crash;
    bool triggered = false;
  };

  Result<void> checkLocked(FileOp op, const std::filesystem::path& path);
  std::shared_ptr<const std::function<void(const std::filesystem::path&)>> syncHook() const;
  Result<void> crashLocked();
  Name& touchLocked(const std::filesystem::path& key);
  static std::filesystem::path keyOf(const std::filesystem::path& path);

  FileSystem& target_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::function<void(const std::filesystem::path&)>> beforeSync_;  // guarded by mu_
  std::map<FileOp, std::uint64_t> calls_;        // guarded by mu_
  std::vector<Fault> faults_;                    // guarded by mu_
  bool down_ = false;                            // guarded by mu_; crashed by a fault
  std::uint64_t generation_ = 0;                 // guarded by mu_; bumped by every crash
  std::map<std::filesystem::path, Name> names_;  // guarded by mu_; every name touched since the last crash
};

}  // namespace sablekit::base
