// The durable upload queue of one signed-in identity (user, organisation and server): files that
// must reach a document on the server are kept on disk until they are stored and attached, across
// network failures and restarts.
//
// A queue folder under the agent's root holds one folder per job, named so that names sort in
// creation order. A job appears by one rename of a fully written staging folder, so readers never
// see half a job. Producers of this and other processes commit their jobs one at a time, under a
// lock file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/filesystem.h"
#include "sablekit/base/json.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/session/session.h"

namespace sablekit::uploads {

// A local file to upload into a document.
struct Request {
  std::int64_t Document = 0;
  std::string Path;  // full path of the file
  bool Replace = false;
  bool DoNotDelete = false;                 // keep the source file once it is queued
  std::map<std::string, std::string> Meta;  // handed back in Done
  std::string Name;                         // shown on the server; "": the path's file name
  std::string ContentType;                  // "": by the path's extension (ContentType), which must know it
};

// The Meta key a producer names the source of a job by (a watched file as it was, an import row),
// so that after a crash it can tell its own job from an older one of the same file (QueuedJobs).
inline constexpr std::string_view kSourceMeta = "source";

// Bytes to upload into a document.
struct Data {
  std::int64_t Document = 0;
  std::string Name;  // file name shown on the server
  std::string ContentType;
  std::string Bytes;
  std::string Scanner;  // may be empty
  bool Replace = false;
  std::int64_t Pages = 0;                   // 0: unknown (counted for a PDF)
  std::map<std::string, std::string> Meta;  // handed back in Done
  std::vector<std::string> Barcodes;
  std::string BarcodeMiss;
};

// The outcome of a finished or rejected upload.
struct Done {
  std::string ID;
  std::map<std::string, std::string> Meta;
  std::string Result;              // the server's raw answer to the attach call; "" when unknown
  std::optional<base::Error> Err;  // the rejection of a dropped job
};

// "queue lock is held": another opener, in this process or another, has the lock.
const base::Error& LockHeld();

// The most a producer may put into a job record: the record of a new job (name, content type,
// scanner, barcodes, barcode_miss and meta, written as the record's JSON text) must not be longer
// than this many bytes (1 MiB). Enqueue and EnqueueData refuse a larger one, before anything is
// staged, with an error that Is RecordTooLarge() and whose text begins "upload record too large: ";
// nothing is queued.
inline constexpr std::size_t kMaxJobRecord = std::size_t{1} << 20;
const base::Error& RecordTooLarge();

// The disk space a queue leaves to the rest of the system: a payload whose bytes would leave less
// free on the queue's disk is refused with an error that Is DiskNearlyFull(); nothing is queued.
inline constexpr std::uint64_t kDiskReserve = std::uint64_t{128} << 20;
const base::Error& DiskNearlyFull();

// The MIME type for a file name by its extension (any case): PDF, PNG, JPEG and TIFF; "" otherwise.
std::string ContentType(std::string_view name);

// The arguments of an "UploadDocument" request: document id, path, replace and doNotDelete, all
// as text.
base::Result<Request> ParseRequest(const protocol::Request& request);

// The name of an identity's queue folder: lower-case hex SHA-256 of the JSON list [origin,
// organisation, identity], identity being "user:<id>", or "credential:<hex SHA-256 of the token>"
// for user 0.
std::string FolderName(const session::Session& session, std::int64_t user);

// How long a rejected or quarantined job is kept aside before the worker deletes it.
inline constexpr base::Duration kKeepAside = std::chrono::hours(24 * 30);

// What a queue runs on; the process's own file system and clock unless tests give others.
struct Options {
  base::FileSystem* FS = nullptr;
  base::Clock* Clock = nullptr;  // else the session's clock, else the real one
  // Called at each named point of the queue's durable progress ("payload written", "record
  // written", "committed", "storage address", "stored", "state uploaded", "state finalizing",
  // "state done", "state pending", "done rename", "completed"), for crash tests that stop the
  // process there. Unset outside tests.
  std::function<void(std::string_view point)> Checkpoint;
  // The bytes free to the queue on the disk of a folder; unset: the file system's own count.
  std::function<base::Result<std::uint64_t>(const std::filesystem::path&)> FreeSpace;
};

struct Job;
class FinishedLog;
class PageCounter;
class Queue;

// A payload written into the queue piece by piece as it arrives (a page posted over HTTP, a file
// being copied), made a job by Queue::EnqueueStaged. Making and writing it waits for no lock, so
// no producer waits for a slow sender or a large copy; only the commit does, briefly. A lock of its
// own marks its staging folder as alive to the sweep of folders left by producers that died.
// Dropped before it was enqueued, it removes its folder. It must not outlive the queue that made it.
class Staged {
 public:
  ~Staged();
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // Appends bytes to the payload. The first failure is kept: later writes and EnqueueStaged
  // return it.
  base::Result<void> Write(std::string_view bytes);
  // The bytes written so far.
  std::uint64_t Size() const { return size_; }
  // The payload's file while it is staged.
  std::filesystem::path Path() const;
  // Flushes the payload to the disk and closes it; no more can be written. EnqueueStaged does it
  // when the producer has not: a producer that enqueues under a deadline calls it first, so that a
  // slow disk is not taken for a busy queue. Once done, it does nothing.
  base::Result<void> Finish();

 private:
  friend class Queue;
  // `room` tells whether so many more bytes leave the disk its reserve.
  Staged(base::FileSystem& fs, std::filesystem::path dir, std::unique_ptr<base::FileLock> alive,
         std::unique_ptr<base::WritableFile> payload, std::function<bool(std::uint64_t)> room);

  base::FileSystem& fs_;
  std::filesystem::path dir_;
  std::unique_ptr<base::FileLock> alive_;
  std::unique_ptr<base::WritableFile> payload_;
  const std::function<bool(std::uint64_t)> room_;
  std::unique_ptr<PageCounter> pages_;  // none: the pages are counted otherwise
  std::optional<base::Error> err_;
  std::uint64_t size_ = 0;
  bool finished_ = false;  // the payload is on the disk and closed
  bool settled_ = false;   // enqueued, or removed by EnqueueStaged
};

class Queue {
 public:
  // Opens (creating it when missing) the queue folder of the session's identity below root.
  static base::Result<std::unique_ptr<Queue>> New(const std::filesystem::path& root, session::Session session,
                                                  std::int64_t user, Options options = {});

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Copies a local file into the queue and, unless told to keep it, deletes the source. Returns
  // the job identifier once the job is on disk for good; on failure nothing is queued. Producers
  // wait for each other (ctx bounds the wait) only while a job is committed, never for a copy.
  base::Result<std::string> Enqueue(const base::Context& ctx, const Request& request);
  // Queues bytes held in memory; same promise as Enqueue.
  base::Result<std::string> EnqueueData(const base::Context& ctx, const Data& data);
  // Opens a payload to be written piece by piece and queued by EnqueueStaged. Waits for no lock.
  base::Result<std::unique_ptr<Staged>> Stage(const base::Context& ctx);
  // Whether a payload of so many bytes would leave the queue's disk its reserve: an error that
  // Is DiskNearlyFull() when not. A producer that makes something for its payload first (a
  // document on the server) asks before, so that a refused payload leaves nothing behind. A disk
  // whose free space cannot be told has room.
  base::Result<void> Room(std::uint64_t bytes) const;
  // Queues a staged payload (of this queue or another under the same root) with the record
  // fields of `data`, whose Bytes are not used; pages are counted as EnqueueData counts them.
  // Same promise as Enqueue: on failure nothing is queued and the staged payload is removed.
  base::Result<std::string> EnqueueStaged(const base::Context& ctx, std::unique_ptr<Staged> staged, const Data& data);

  // The worker: sends the jobs to the server one at a time until ctx ends.
  //
  // Order: jobs are taken oldest first. A job whose attempt failed waits for its back-off (2 s
  // doubling to 256 s; 15 minutes while an attach is being verified) and holds back only the later
  // jobs of its own document, so one document's files still reach it in the order queued, while
  // a failing job never blocks the jobs of other documents.
  //
  // Jobs that cannot go on are moved aside with their payload and an "error.json" note ({"error",
  // "time"}): a job the server refused (a 4xx answer to the attach) into ".rejected" (reported
  // through OnDone), one whose record is missing, unreadable or in an unknown state into
  // ".quarantine". Neither blocks the jobs behind it. The queue may hold the only copy of the
  // user's file, so these are deleted only kKeepAside (30 days) after they were moved aside,
  // by the worker's clean-up, which runs at its first step and then hourly and also removes the
  // payloads of producers that died while staging them. A job that reached
  // the server leaves a note, kept as long, for producers that must learn after a crash whether
  // their file was queued (QueuedJobs); a note that cannot be written is tried with the back-off,
  // holding back only its own document, and given up with a warning after three tries.
  //
  // A storage transfer that moves no bytes for a minute ends its attempt (retried with the
  // back-off). A failed write of a job's record counts as a failed attempt too: the worker keeps
  // the back-off in memory when the disk cannot take it. While uploads fail, one warning is
  // logged for the whole outage and one notice when a job gets through again.
  void Run(const base::Context& ctx);
  // One step of the worker, as Run takes them: finishes or advances at most one job. True when it
  // made progress; false when there was nothing due or another worker holds the queue.
  base::Result<bool> Step(const base::Context& ctx);

  // The queue's own folder.
  const std::filesystem::path& Root() const { return root_; }

  // Called once per finished or rejected job, on the worker's thread. Set before the worker runs.
  std::function<void(const Done&)> OnDone;

 private:
  Queue(std::filesystem::path root, session::Session session, base::FileSystem& fs, base::Clock& clock,
        Options options);

  base::Result<std::unique_ptr<base::FileLock>> tryLock(const std::filesystem::path& file);
  base::Result<std::unique_ptr<base::FileLock>> acquire(const base::Context& ctx);
  // Removes the staging folders among `names` (the queue folder's) whose producer died, all but
  // `own`; called with the enqueue lock held. True when one was removed.
  bool sweepStaging(const std::vector<std::string>& names, std::string_view own);
  // The same for the worker, unless a producer holds the enqueue lock.
  void sweepDeadStaging();
  // Flushes a staged payload and commits it as a job under the enqueue lock; on failure its
  // folder is removed.
  base::Result<std::string> commitStaged(const base::Context& ctx, Staged& staged, const Job& job,
                                         const std::string& record);
  // The job of data's record fields, pages counted from `payload` when needed.
  static Job jobOf(const Data& data, const PageCounter* payload);
  // The record of a new job, unless it is longer than kMaxJobRecord.
  static base::Result<std::string> boundedRecord(const Job& job);
  base::Result<std::string> commit(const std::filesystem::path& staging, const Job& job, const std::string& record,
                                   std::uint64_t bytes);
  void signal();

  // Worker.
  struct StepResult {
    bool progress = false;
    std::optional<base::Error> err;
    bool finished = false;  // a job reached the server's final answer (attached or rejected)
  };
  // What the worker keeps of a job to pick the next due one without reading every record. It is
  // the worker's own view: after a record write failed (a full disk) it holds what the write
  // would have said, so the back-off holds all the same.
  struct Entry {
    std::int64_t document = 0;
    bool done = false;                   // state "done": due at once, unless finishing it failed
    std::optional<base::WallTime> next;  // not before this; none: due
    std::int64_t attempts = 0;
    int finishFailures = 0;  // failed tries at finishing a sent job (its note, its removal)
  };
  static Entry entryOf(const Job& job);
  StepResult step(const base::Context& ctx);
  // A job's record as read now. On failure `lasting` tells whether the record itself is at fault,
  // for good, or the system (an I/O error), to be tried again.
  base::Result<Job> load(const std::string& id, bool& lasting);
  StepResult handle(const base::Context& ctx, const std::string& id, Job& job, Entry& entry);
  StepResult finish(const std::string& id, Job& job, Entry& entry, std::optional<base::Error> rejection);
  StepResult moveAside(const std::string& id, std::string_view area, const base::Error& why);
  // Deletes what was moved aside longer than kKeepAside ago, and staging folders of producers
  // that died.
  void cleanUpAside();
  void checkpoint(std::string_view point) const {
    if (checkpoint_) checkpoint_(point);
  }
  base::Result<void> upload(const base::Context& ctx, const std::string& id, Job& job, bool& rejected);
  base::Result<void> verify(const base::Context& ctx, Job& job);
  base::Result<std::string> attach(const base::Context& ctx, const base::OrderedJson& body);
  base::Result<void> put(const base::Context& ctx, const std::string& id, const std::string& url,
                         const std::string& content_type);
  base::Result<void> save(const std::string& id, const Job& job);
  // Waits up to d for a wake-up from an enqueue; false when ctx ended.
  bool waitForWork(const base::Context& ctx, base::Duration d);

  const std::filesystem::path root_;
  const session::Session session_;
  base::FileSystem& fs_;
  base::Clock& clock_;
  const std::function<void(std::string_view)> checkpoint_;
  const std::function<base::Result<std::uint64_t>(const std::filesystem::path&)> free_space_;

  std::mutex mu_;
  std::condition_variable woken_;
  bool wake_ = false;                         // guarded by mu_; one pending wake-up for the worker, extra ones dropped
  std::optional<base::WallTime> cleaned_up_;  // guarded by mu_; the last clean-up of the areas aside
  // guarded by mu_; the folders being made that the last clean-up saw, each with when it was first seen
  std::map<std::string, base::WallTime> making_seen_;

  std::mutex step_mu_;                 // one step at a time in this process
  std::map<std::string, Entry> jobs_;  // guarded by step_mu_; the job folders seen, by name
  const std::unique_ptr<FinishedLog> notes_;  // used under step_mu_
  // The producers waiting to be committed together; shared with those that commit a group.
  struct CommitGroup;
  const std::shared_ptr<CommitGroup> commitGroup_;
};

}  // namespace sablekit::uploads
