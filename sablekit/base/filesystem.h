// The file system behind one small interface, so that tests can put a fault-injecting twin in its
// place (see fault_filesystem.h). Components that write files durably take a FileSystem& and use
// DefaultFileSystem() outside tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace sablekit::base {

// A file open for writing. Dropping it closes the descriptor without reporting errors; call Close
// to learn of them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends all of data.
  virtual Result<void> Write(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual Result<void> Sync() = 0;
  virtual Result<void> Close() = 0;
};

// A lock held on a file; released when dropped.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};

enum class CreateMode {
  kExclusive,  // fails when the name exists, also as a (dangling) symbolic link
  kTruncate,   // creates or empties the file; refuses a symbolic link
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of the regular file at path (links followed). Anything else (a folder, a
  // device, a FIFO, which is never waited on) and a file of more than max_bytes are errors.
  virtual Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Opens path for writing; the file gets `mode`, set explicitly rather than left to the umask.
  virtual Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path, CreateMode how,
                                                       unsigned mode) = 0;
  // Moves from over to, replacing it, in one step.
  virtual Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file or an empty folder.
  virtual Result<void> Remove(const std::filesystem::path& path) = 0;
  // The names in a folder (without "." and ".."), in byte order.
  virtual Result<std::vector<std::string>> List(const std::filesystem::path& dir) = 0;
  // Makes one folder with `mode`, set explicitly; an existing name is an error (EEXIST).
  virtual Result<void> MakeDir(const std::filesystem::path& dir, unsigned mode) = 0;
  // Flushes a folder's entries, so that creates, renames and removals inside it survive a crash.
  virtual Result<void> SyncDir(const std::filesystem::path& dir) = 0;
  // What path is (links followed).
  virtual Result<FileInfo> Stat(const std::filesystem::path& path) = 0;
  // Takes an exclusive lock on the file (created with `mode` when missing) without waiting. The
  // lock belongs to the returned handle (an open-file-description lock), so a second Lock of the
  // same file fails also inside one process (EWOULDBLOCK).
  virtual Result<std::unique_ptr<FileLock>> Lock(const std::filesystem::path& path, unsigned mode) = 0;
};

// The operating system's file system; shared by the whole process.
FileSystem& DefaultFileSystem();

}  // namespace sablekit::base
