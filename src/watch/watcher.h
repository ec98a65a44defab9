// The folder watcher: while the agent is signed in it walks every configured folder at regular
// intervals, takes each file once it has stopped changing, uploads it into a new document (or the
// one its shortcut names), and remembers the files it finished in a state file. Failed files get
// an error shortcut and are retried with growing waits up to the folder's attempt limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/log/log.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"
#include "src/pdf/pdf.h"
#include "src/vtm/client.h"
#include "src/watch/barcode.h"
#include "src/watch/config.h"
#include "src/watch/state.h"

namespace re2 {
class RE2;
}

namespace quillpost::watch {

namespace base = sablekit::base;

// Puts bytes into the signed-in user's durable upload queue; the job id once it is on disk.
using EnqueueFn = std::function<base::Result<std::string>(const base::Context&, const sablekit::uploads::Data&)>;
// Puts a file into that queue by its path (the queue copies it, streaming); the job id.
using FileEnqueueFn = std::function<base::Result<std::string>(const base::Context&, const sablekit::uploads::Request&)>;

// A failure whose text is shown to the user as it stands (in the error shortcut), not wrapped in
// the generic "Failed to upload" text.
struct FileError : base::ErrorDetail {
  explicit FileError(std::string m) : msg(std::move(m)) {}
  std::string msg;
};
base::Error MakeFileError(std::string msg);

// The time between passes when Interval is not set.
inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(15);
// A file must be at least this old (by modification time) to be taken.
inline constexpr base::Duration kSettleTime = std::chrono::seconds(2);
// How long after a failure with this attempt count the file is tried again: 2^n seconds below
// 12, one hour from 12 on.
base::Duration RetryWait(std::int64_t attempt);

// The MIME type of a file by its lower-case extension: the upload queue's table, then the
// system's table, then "application/octet-stream".
std::string ContentType(const std::string& path);
// The name a new document (and a file queued as bytes) gets: the base name without its
// extension, then the extension in lower case.
std::string UploadName(const std::string& path);

class Watcher {
 public:
  explicit Watcher(base::Clock& clock = base::RealClock());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Hooks and settings, set before Run.
  std::function<std::optional<sablekit::session::Session>()> Session;  // none: not signed in
  std::function<EnqueueFn()> Queue;                                    // an empty function: no queue
  // The same queue for whole files, which then never pass through memory. Unset: files are read
  // and queued as bytes (at most base::kDefaultReadLimit of them).
  std::function<FileEnqueueFn()> QueueFile;
  // Whether the queue's disk has room for a file of so many bytes beyond the space it leaves to
  // the system; asked before a document is made for the file, so that a file the queue would
  // refuse does not leave an empty document behind. Unset: every file fits.
  std::function<base::Result<void>(std::uint64_t bytes)> Room;
  // The folder holding the upload queues: a file whose queueing a crash interrupted is looked up
  // there at the start, so it is neither queued twice nor given a second document, and so are
  // the pages of a split file taken up again. Empty: such a file or page is queued again, into
  // the document made for it.
  std::filesystem::path UploadRoot;
  // The agent's own folders (data, cache) and the files it writes elsewhere (its desktop
  // entries, say): nothing among them is ever read as a watched file, whatever path leads there.
  // The state file's folder always counts as one.
  std::vector<std::filesystem::path> OwnPaths;
  // The files the agent writes beside the user's (an import's failed rows, say), known by their
  // path: never read as watched files, while they are written or after. Unset: none.
  std::function<bool(const std::string& path)> OwnFile;
  std::function<base::Result<void>(const std::string& address)> OpenURL;
  std::function<void(const std::string& text)> Console;
  // Empty: no state file. Its folder (the agent's data folder) also holds the agent's icon as a
  // file, which the shortcuts show; without a state file they name no icon.
  std::string StateFile;
  base::Duration Interval{0};                // 0 or less: kDefaultInterval
  std::optional<sablekit::log::Logger> Log;  // none: the process's default logger
  // The render child for PDF pages (read one at a time), page counts and text, and for reading
  // the barcodes of image files (their pixels never come into this process); none: PDFs and
  // images take the plain road (a PDF with the raw page count and no text).
  std::optional<pdf::Helper> PDF;

  // Replaces the folder list with the text's "WatchConfigs" (none for empty or bad text) and
  // wakes the loop.
  void SetConfig(std::string_view text);
  // Wakes the loop for a pass at once; a wake-up already pending absorbs this one.
  void Trigger();
  // Loads the state file, then passes until ctx ends: after each pass it waits for a wake-up or
  // Interval.
  void Run(const base::Context& ctx);
  // One pass over every folder.
  void Pass(const base::Context& ctx);

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;  // guarded by mu; the one pending wake-up
    bool due = false;   // guarded by mu; the interval since the last pass ran out
  };

  // Why a configured folder is not walked: the warning and its error; empty when it is walked.
  struct FolderProblem {
    std::string message;
    std::string error;
    bool operator==(const FolderProblem&) const = default;
  };
  // By folder and filter, as configured.
  using FolderProblems = std::map<std::pair<std::string, std::string>, FolderProblem>;

  // One pass's walk of one folder: what it saw, and where it may read.
  struct Walk {
    const Config& cfg;
    const re2::RE2* filter;
    std::string root;              // the folder's real path: links may not lead out of it
    std::vector<std::string> own;  // real paths of the agent's own folders and files
    std::map<std::string, Stamp>& observed;
    const std::shared_ptr<vtm::Client>& client;
  };
  // What a taken file is uploaded as: the document to reuse (its own, made at an earlier
  // attempt, or the one its shortcut names), and whether an error shortcut of an earlier attempt
  // is to go once this one succeeds.
  struct Take {
    std::int64_t target = 0;
    std::int64_t known = 0;
    std::map<std::string, std::int64_t> parts;  // of the file as it is now, split at an earlier attempt
    bool clearShortcut = false;
  };

  sablekit::log::Logger logger() const;
  // Reads the state file once, at the first pass or at Run, and settles the files a crash left
  // being queued.
  void loadState();
  void openState();
  // Writes the agent's icon beside the state file for the shortcuts to show.
  void useIcon();
  // Whether the file, by its path or the real one, is one the agent writes beside the user's.
  bool ownFile(const std::string& path, const std::string& real) const;
  void walk(const base::Context& ctx, Walk& w, const std::string& dir, const std::string& real, int depth);
  void consider(const base::Context& ctx, Walk& w, const std::string& path);
  // Logs what changed since the last pass about the folders that cannot be walked: a problem
  // once when it appears or changes, and its end. A missing folder or a bad filter is not
  // repeated at every pass.
  void reportFolders(const FolderProblems& now);
  // Logs a skipped path once for the life of the process.
  void skipped(const std::string& what, const std::string& path, const std::string& why);
  void process(const base::Context& ctx, const Config& cfg, const std::string& path, const Stamp& stamp,
               const std::shared_ptr<vtm::Client>& client);
  base::Result<void> upload(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
                            const Take& take, const std::string& origin, const Stamp& stamp);
  // The file's bytes for reading its pages or text: at most what the render child reads.
  base::Result<std::string> pageBytes(const std::string& path) const;
  // Queues the file as it was taken into the document (by path, or as bytes when there is no
  // file queue).
  base::Result<void> enqueue(const base::Context& ctx, const std::string& path, const Stamp& stamp,
                             std::int64_t doc, const std::string& name, std::int64_t pages);
  // Reads the barcodes of a file (folders set to decode them). handled: the file was split into
  // documents and needs nothing more; otherwise `doc` is filled for the plain road. `parts`: the
  // documents of the parts made at an earlier attempt, used again.
  base::Result<bool> barcodes(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
                              const std::string& ext, vtm::Document& doc, const std::string& origin,
                              const Stamp& stamp, std::map<std::string, std::int64_t> parts);
  void fill(const base::Context& ctx, vtm::Client& client, vtm::Document& doc, const Group& group);
  void after(const base::Context& ctx, const std::string& path, const Config& cfg, std::int64_t doc,
             const std::string& origin, const Stamp& stamp);
  void failed(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
              const std::string& text, std::int64_t attempt, const std::string& origin);
  // Records the file's entry; the watcher goes on only once it is on disk.
  base::Result<void> record(const std::string& path, const Entry& entry);
  // Forgets the files that no longer exist.
  void sweepState();

  base::Clock& clock_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();

  std::mutex mu_;
  std::vector<Config> configs_;          // guarded by mu_
  std::map<std::string, Stamp> seen_;    // guarded by mu_; stamps of the last pass
  std::shared_ptr<vtm::Client> client_;  // guarded by mu_; the passes' REST client for its session
  std::set<std::string> skipped_;        // guarded by mu_; paths already reported as skipped
  FolderProblems folderProblems_;        // guarded by mu_; as the last pass found them

  std::once_flag stateLoaded_;
  StateLog state_;  // the files done, being queued, or with a document made for them
  // The icon the shortcuts show; set once with the state, before any pass reads it.
  std::string iconFile_;
};

}  // namespace quillpost::watch
