// The job record ("job.json") and the PDF page counter, shared by the queue and its tests.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "sablekit/base/filesystem.h"
#include "sablekit/base/json.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"

namespace sablekit::uploads {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kUploaded = "uploaded";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kDone = "done";

// Names in a queue folder besides the jobs, whose names never begin with a dot.
inline constexpr std::string_view kDonePrefix = ".done-";       // a finished job on its way out
inline constexpr std::string_view kRejected = ".rejected";      // jobs the server refused
inline constexpr std::string_view kQuarantine = ".quarantine";  // jobs whose record cannot be read
// Notes of the jobs that reached the server, one JSON object per line ({"id", "document", "name",
// the job's "source" if it has one, and "time", when it was sent}) in logs named
// "<YYYYMMDD>T<HHMMSS>-<random>.log" by the time (UTC) of their oldest note, each taking the notes
// of an hour at most. A note is on the disk before its job leaves the queue and is kept
// kKeepAside, so a producer that crashed around its commit still learns that its file was queued
// after the worker has sent and removed the job. Older versions wrote a file per note,
// "<finish time in Unix seconds, 12 digits>-<job id>.json" holding the same object without "time";
// those are read and pruned as well.
inline constexpr std::string_view kFinished = ".finished";

// The most the worker reads of a record: what a producer may put in (kMaxJobRecord) plus the
// server's two answers the worker adds (the storage path and the attach answer), with room for
// the fixed members. A longer record cannot have been written by a queue.
inline constexpr std::size_t kMaxRecordRead = kMaxJobRecord + 2 * session::kMaxAnswer + 4096;

// The most of one notes log that is read.
inline constexpr std::size_t kMaxLogRead = std::size_t{256} << 20;

struct Job {
  std::int64_t Document = 0;
  std::string Name;
  std::string ContentType;
  bool Replace = false;
  std::int64_t Pages = 0;
  std::string Scanner;
  std::vector<std::string> Barcodes;
  std::string BarcodeMiss;
  std::map<std::string, std::string> Meta;
  std::string Path;  // storage path handed out by the server
  std::string State = std::string(kPending);
  std::int64_t Attempts = 0;
  std::optional<base::WallTime> NextAttempt;  // none: the zero time
  std::string Result;                         // raw JSON text; "" when none
};

// The notes log of one queue folder; used by its worker only.
class FinishedLog {
 public:
  FinishedLog(base::FileSystem& fs, std::filesystem::path queue);
  ~FinishedLog();
  FinishedLog(const FinishedLog&) = delete;
  FinishedLog& operator=(const FinishedLog&) = delete;

  // Notes durably that a job was sent at `now`.
  base::Result<void> Note(const std::string& id, const Job& job, base::WallTime now);
  // Deletes notes sent kKeepAside or longer before `now`.
  void Prune(base::WallTime now);

  // Calls fn with every whole line of a log that holds a JSON object.
  static void ForEachNote(std::string_view text,
                          const std::function<void(std::string_view line, const base::Json& note)>& fn);

 private:
  // Starts a log whose notes are `oldest` or newer, made durable before any note goes in.
  base::Result<void> create(base::WallTime oldest);
  // Closes and removes the log just created, whose first notes could not be written.
  void discard();
  // Appends whole lines, none older than `oldest`, to the current log or a new one.
  base::Result<void> append(const std::string& lines, base::WallTime oldest);

  base::FileSystem& fs_;
  const std::filesystem::path dir_;
  std::unique_ptr<base::WritableFile> file_;  // the log being appended to
  std::filesystem::path path_;                // its path
  base::WallTime start_{};                    // the time its name gives
};

// The record as written to disk: indented by two blanks, keys in their fixed order, empty
// optional members left out.
std::string MarshalJob(const Job& job);
// Reads a record; keys in any order. Bad JSON, members of the wrong kind and a bad time are errors.
base::Result<Job> ParseJob(std::string_view text);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros ("2026-01-02T03:04:05.5Z"); the
// zero time is "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<base::WallTime>& t);
base::Result<std::optional<base::WallTime>> ParseTime(std::string_view text);

// Counts the pages of a PDF fed to it in chunks of any size; 0 when the file's structure (several
// cross-reference sections that are not a linearized file's two, or object streams) makes a plain
// count unreliable.
class PageCounter {
 public:
  void Feed(std::string_view chunk);
  std::int64_t Pages() const;

 private:
  // Non-overlapping occurrences of one token, also across chunk borders.
  class TokenCounter {
   public:
    explicit TokenCounter(std::string_view token) : token_(token) {}
    void Feed(std::string_view chunk);
    std::int64_t Count() const { return count_; }

   private:
    std::string token_;
    std::string carry_;  // the tail of the previous chunk, shorter than the token
    std::int64_t count_ = 0;
  };
  void feedPageMatcher(char c);

  TokenCounter startxref_{"startxref"};
  TokenCounter objstm_{"/ObjStm"};
  TokenCounter linearized_{"/Linearized"};
  std::uint64_t seen_ = 0;  // bytes fed so far
  int match_ = 0;           // bytes of "/Type/Page" matched
  bool decide_ = false;     // the whole pattern matched; the next byte decides
  std::int64_t pages_ = 0;
};

}  // namespace sablekit::uploads
