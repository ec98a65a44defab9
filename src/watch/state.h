// What the watcher knows of a file (its size and modification time) and the state file that
// remembers, per file, the document made for it and whether its bytes are in the upload queue.
//
// The state file is a log: one JSON line per change, appended and flushed to disk before the
// watcher goes on, so a crash keeps every change that was acknowledged and the cost of a change
// does not grow with the number of files remembered. It is rewritten whole (atomically) now and
// then, when the log has grown well past what it describes.
//
//   {"path":"/in/a.pdf","size":12,"mod":"2026-01-01T00:00:00.5Z","doc":7,"phase":"done"}
//   {"path":"/in/b.pdf","size":40,"mod":"2026-01-01T00:00:00Z","phase":"created","parts":{"1 INV-1":8}}
//   {"path":"/in/a.pdf","forget":true}
//
// A name that is not valid UTF-8 goes under "pathHex" (its bytes in hexadecimal) instead of
// "path", so it is remembered as it is. The older form, one JSON object from path to
// {"size","mod"}, is still read (its files count as done).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace quillpost::watch {

struct Stamp {
  std::int64_t Size = 0;         // "size"
  sablekit::base::WallTime Mod;  // "mod"
  bool operator==(const Stamp&) const = default;
};

// The size and modification time of the file at path (links followed).
sablekit::base::Result<Stamp> StampOf(const std::string& path);

// What the upload queue is told a watched file's job comes from: the file as it was taken, so that
// after a crash its job is told apart from one of an earlier version of the file. Valid UTF-8
// whatever the name.
std::string FileSource(const std::string& path, const Stamp& stamp);

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros.
std::string FormatTime(sablekit::base::WallTime t);
// RFC 3339 with an optional fraction and a "Z" or numeric zone.
std::optional<sablekit::base::WallTime> ParseTime(std::string_view text);

// Where a file stands.
enum class Phase {
  kCreated,  // a document was made for it; its bytes are not queued (a failed attempt)
  kQueuing,  // its bytes were being queued into the document when the record was written
  kDone,     // its bytes (as of the stamp) are in the upload queue
};

struct Entry {
  Stamp stamp;           // the file as it was taken
  std::int64_t Doc = 0;  // the document made for (or named by) the file; 0: none
  Phase phase = Phase::kDone;
  // A file split by its barcodes, not yet filed whole: the document made for each part so far,
  // by "<part number> <barcode>" ("parts").
  std::map<std::string, std::int64_t> Parts;
  bool operator==(const Entry&) const = default;
};

using Entries = std::map<std::string, Entry>;

// The compacted text: one line per entry, in byte order of the paths.
std::string EncodeState(const Entries& entries);
// Applies the lines in order; a line that does not read (a write cut short by a crash) is
// skipped. An error for text that is neither a log nor the older form.
sablekit::base::Result<Entries> DecodeState(std::string_view text);

// The state file of one watcher. Thread-safe.
class StateLog {
 public:
  // Reads the file (a missing one is empty); an unreadable or undecodable one is an error and
  // leaves the log empty. An empty path keeps everything in memory only.
  sablekit::base::Result<void> Open(std::string path);

  std::optional<Entry> Get(const std::string& path) const;
  Entries All() const;
  // Records the entry; acknowledged only once it is on disk.
  sablekit::base::Result<void> Put(const std::string& path, const Entry& entry);
  sablekit::base::Result<void> Forget(const std::string& path);

  // Lines the file holds now (for tests of the compaction).
  std::size_t Lines() const;

 private:
  sablekit::base::Result<void> append(const std::string& line);
  sablekit::base::Result<void> compactLocked();

  mutable std::mutex mu_;
  std::string path_;       // guarded by mu_
  Entries entries_;        // guarded by mu_
  std::size_t lines_ = 0;  // guarded by mu_; lines in the file
};

}  // namespace quillpost::watch
