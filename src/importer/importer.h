// CSV import jobs: each row of a CSV file names a local file and the document it belongs in; a job
// finds or creates that document on the server and puts the file into the signed-in user's upload
// queue. A job's progress is a small JSON file rewritten after every row, so jobs survive
// restarts and resume where they stopped; rows that fail are copied, with the reason, into a
// failed-rows CSV beside the source.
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
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/filesystem.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"
#include "src/importer/csv.h"

namespace quillpost::importer {

namespace session = sablekit::session;
namespace uploads = sablekit::uploads;

inline constexpr std::string_view kNotSignedInText = "Quillpost is not signed in";

// A row whose file was being put into the upload queue when the record was saved: the document
// it goes into. After a crash the job looks for the queued file before importing the row again.
struct Queuing {
  std::int64_t Line = 0;
  std::int64_t Document = 0;
  bool operator==(const Queuing&) const = default;
};

// The progress of one job. A job is finished when CurrentBytes is at least TotalBytes.
struct Job {
  std::int64_t Line = 1;                     // 1-based number of the next data row to import
  std::int64_t Failed = 0;                   // failed rows
  std::int64_t TotalBytes = 0;               // size of the CSV file when the job started
  std::int64_t CurrentBytes = 0;             // bytes of the CSV file consumed so far
  std::string Path;                          // the CSV file's full path
  std::string Message;                       // for the user; empty while running and after a normal end
  std::string BaseURL;                       // origin of the owning session
  std::string OrgID;                         // organisation of the owning session
  std::optional<importer::Queuing> Queuing;  // "Queuing", left out when none

  bool Finished() const { return CurrentBytes >= TotalBytes; }
};

// The stored record: every key, "Message" and "Queuing" left out when empty.
void to_json(base::OrderedJson& j, const Job& job);
void from_json(const base::Json& j, Job& job);
// What browsers see: the stored record without "BaseURL", "OrgID" and "Queuing".
base::OrderedJson BrowserJson(const Job& job);

// True for 32 lower-case hexadecimal characters.
bool ValidID(std::string_view id);

// Puts a file into the signed-in user's upload queue; the queue's job id.
using Enqueuer = std::function<base::Result<std::string>(const base::Context&, const uploads::Request&)>;

class Importer {
 public:
  Importer() = default;
  // Cancels the running jobs and waits for them.
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Set before use.
  std::filesystem::path Dir;                                 // folder of the job files
  std::function<std::optional<session::Session>()> Session;  // the session; none when signed out
  std::function<Enqueuer()> Queue;                           // the user's upload queue; empty for none
  std::function<void()> Ping;                                // after every change of a job; may be empty
  std::optional<sablekit::log::Logger> Log;                  // none: the process-wide default
  base::FileSystem* FS = nullptr;                            // none: the process's own
  base::Clock* Clock = nullptr;                              // paces save retries; none: the real one
  // The folder holding the upload queues, where a row's file whose queueing a crash interrupted
  // is looked up. Empty: such a row's file is queued again, into the same document.
  std::filesystem::path UploadRoot;

  // Starts a job on the CSV file; its id. "Quillpost is not signed in" when signed out, "CSV file
  // not found: <path>" for a missing file or a folder.
  base::Result<std::string> Start(const std::filesystem::path& csv);
  // Every readable job in Dir by id; a missing folder gives none.
  std::map<std::string, Job> List();
  // Cancels the job's task and removes its file; a job already gone is no error. "unknown import"
  // for an id that is not one.
  base::Result<void> Delete(std::string_view id);
  // When signed in, starts every unfinished job of the session's server and organisation.
  void Resume();
  // Cancels every running task and joins them all; later Start and Resume calls start tasks again.
  void Stop();
  // Blocks until no task runs (tests).
  void Wait();

 private:
  void run(const std::string& id);
  base::Result<void> process(const base::Context& ctx, const std::string& id);
  base::Result<Job> load(const std::string& id);
  base::Result<void> save(const std::string& id, const Job& job);
  // Saves unless the job file is gone (the job was deleted): false then, and nothing is written.
  base::Result<bool> saveIfPresent(const std::string& id, const Job& job);
  base::Result<void> finish(const std::string& id, Job& job, std::string message);
  void ping();
  void reapLocked(std::vector<std::jthread>& out);
  base::FileSystem& fileSystem() const;
  base::Clock& clock() const;
  sablekit::log::Logger logger() const;

  struct Task {
    std::function<void()> cancel;
    std::uint64_t thread = 0;
  };

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Task> running_;            // guarded by mu_
  std::map<std::uint64_t, std::jthread> threads_;  // guarded by mu_; tasks' threads not yet joined
  std::vector<std::uint64_t> ended_;               // guarded by mu_; threads whose task has returned
  std::uint64_t next_thread_ = 0;                  // guarded by mu_
  // Serialises a task's check-and-save with Delete's removal, so a deleted job's file never comes
  // back through a save that raced with the removal.
  std::mutex files_mu_;
};

}  // namespace quillpost::importer
