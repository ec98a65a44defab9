// The folder watcher: while the agent is signed in it walks every configured folder at regular
// intervals, takes each file once it has stopped changing, uploads it into a new document (or the
// one its shortcut names), and remembers the files it finished in a state file. Failed files get
// an error shortcut and are retried with growing waits up to the folder's attempt limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class Watcher {
 public:
  explicit Watcher(base::Clock& clock = base::RealClock());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Hooks and settings, set before Run.
  std::function<std::optional<sablekit::session::Session>()> Session;  // none: not signed in
  std::function<EnqueueFn()> Queue;                                    // an empty function: no queue
  std::function<base::Result<void>(const std::string& address)> OpenURL;
  std::function<void(const std::string& text)> Console;
  std::string StateFile;                     // empty: no state file
  base::Duration Interval{0};                // 0 or less: kDefaultInterval
  std::optional<sablekit::log::Logger> Log;  // none: the process's default logger
  // The render child for page images (read one at a time), page counts and text; none: PDFs take
  // the plain road with the raw page count and no text.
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

  sablekit::log::Logger logger() const;
  void loadState();
  void walk(const base::Context& ctx, const Config& cfg, const std::string& dir, const re2::RE2* filter,
            std::map<std::string, Stamp>& observed, const std::shared_ptr<vtm::Client>& client, int depth);
  void consider(const base::Context& ctx, const Config& cfg, const std::string& path, const re2::RE2* filter,
                std::map<std::string, Stamp>& observed, const std::shared_ptr<vtm::Client>& client);
  void process(const base::Context& ctx, const Config& cfg, const std::string& path, const Stamp& stamp,
               const std::shared_ptr<vtm::Client>& client);
  base::Result<void> upload(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
                            const std::string& bytes, std::int64_t target, const std::string& origin,
                            const Stamp& stamp);
  // Reads the barcodes of a file (folders set to decode them). handled: the file was split into
  // documents and needs nothing more; otherwise `doc` is filled for the plain road.
  base::Result<bool> barcodes(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
                              const std::string& ext, const std::string& bytes, vtm::Document& doc,
                              const std::string& origin, const Stamp& stamp);
  void fill(const base::Context& ctx, vtm::Client& client, vtm::Document& doc, const Group& group);
  void after(const base::Context& ctx, const std::string& path, const Config& cfg, std::int64_t doc,
             const std::string& origin, const Stamp& stamp);
  void failed(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
              const std::string& text, std::int64_t attempt, const std::string& origin);
  void markDone(const std::string& path, const Stamp& stamp);
  void saveState();

  base::Clock& clock_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();

  std::mutex mu_;
  std::vector<Config> configs_;          // guarded by mu_
  std::map<std::string, Stamp> seen_;    // guarded by mu_; stamps of the last pass
  Done done_;                            // guarded by mu_; stamps of the last successful uploads
  std::shared_ptr<vtm::Client> client_;  // guarded by mu_; the passes' REST client for its session
};

}  // namespace quillpost::watch
