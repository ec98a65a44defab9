// The agent: the signed-in server session and user, the running scans (one per scanner), the
// signed-in user's upload queue and the barcode-rule cache, and every operation the tray, the
// settings window, the remote links and the local API perform on scanners, sessions and settings.
// There is one agent per process. Start-up code fills its settings and hooks, then calls its
// operations from any thread.
#pragma once

#include <atomic>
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
#include "sablekit/log/log.h"
#include "sablekit/pipeline/pipeline.h"
#include "sablekit/session/session.h"
#include "sablekit/telemetry/telemetry.h"
#include "sablekit/uploads/queue.h"
#include "src/agent/queue.h"
#include "src/agent/rule_cache.h"
#include "src/agent/types.h"
#include "src/config/store.h"
#include "src/scan/scan.h"

namespace quillpost::agent {

namespace pipeline = sablekit::pipeline;
namespace session = sablekit::session;

// The server a browser that names none means. A placeholder under the reserved ".example" domain
// until the real host is known, so no build reaches a stranger's server by accident.
inline constexpr std::string_view kProductionAPIOrigin = "https://app.vantorium.example";
inline constexpr base::Duration kMeTimeout = std::chrono::seconds(15);
// Cached page images older than this are purged, every kPurgeEvery.
inline constexpr base::Duration kCacheMaxAge = std::chrono::hours(1);
inline constexpr base::Duration kPurgeEvery = std::chrono::minutes(5);
// A remembered sign-in that could not reach its server is tried again after these pauses,
// doubling from the first to the longest.
inline constexpr base::Duration kRestoreRetryFirst = std::chrono::seconds(15);
inline constexpr base::Duration kRestoreRetryLongest = std::chrono::minutes(5);

// The user-facing texts.
inline constexpr std::string_view kNoPagesText =
    "No pages were scanned. Check that the pages are in the document feeder and scan again.";
inline constexpr std::string_view kBusyText = "Scanner is busy";
inline constexpr std::string_view kNotSignedInText = "Quillpost is not signed in";
// What a scan that the agent's stop cut short, or one asked for during the stop, answers.
inline constexpr std::string_view kStoppingText = "Quillpost is stopping";

// Text recognition as the agent uses it. Orientation and Recognize must tolerate concurrent calls.
class OCREngine {
 public:
  virtual ~OCREngine() = default;
  // Whether recognition can run now (its files are installed and load).
  virtual base::Result<void> Available(const base::Context& ctx) = 0;
  // Clockwise rotation in degrees that turns the page upright.
  virtual base::Result<int> Orientation(const pipeline::Image& page) = 0;
  virtual base::Result<std::string> Recognize(const pipeline::Image& page) = 0;
};

// The page analysis: pipeline::Process unless a test gives another.
using AnalyzeFunc = std::function<base::Result<pipeline::Result>(std::string_view data, const pipeline::Options& opts)>;

// What a scan returns: the results of the delivered pages (also when it failed) and its error.
struct ScanResult {
  std::vector<ImageResult> Results;
  std::optional<base::Error> Err;
};

// The inputs of one page's analysis besides its bytes.
struct PageJob {
  std::string ScanID;
  const ScanOptions* Request = nullptr;
  std::optional<session::Session> Upload;  // the direct-upload session, if pages are uploaded
  std::function<base::Result<int>(const pipeline::Image&)> Orient;
  std::function<base::Result<std::string>(const pipeline::Image&)> Text;
  RulesPtr Rules;  // as cached when the page's analysis starts
};

class Agent {
 public:
  // Tunes the allocator for page work (once per process).
  Agent();
  // Stops, then ends the rule loads and joins them. Scans must have returned.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Settings and hooks: set before the first operation, never changed afterwards.
  std::string Version;
  config::Store* Config = nullptr;   // required: reads and writes "Session" and "Device:<id>"
  scan::Backend* Backend = nullptr;  // required for scans and scanner requests
  OCREngine* OCR = nullptr;          // none: no text recognition or auto-rotation
  std::filesystem::path CacheDir;    // page-image cache; empty: pages are not cached
  std::filesystem::path UploadDir;   // root of the upload queues; empty: sign-in opens no queue
  std::function<void(const sablekit::uploads::Done&)> OnUploadDone;
  std::function<void(const std::string& key, const std::string& value)> OnConfig;
  sablekit::telemetry::Client* Telemetry = nullptr;  // none: metrics are dropped
  std::optional<sablekit::log::Logger> Log;          // none: the process's default logger
  std::function<void(const User&)> OnSession;        // after every sign-in and sign-out
  // Seams for tests and benchmarks.
  base::Clock* Clock = nullptr;                                   // the real clock when none
  QueueOpener OpenQueue;                                          // empty: the durable upload queue
  AnalyzeFunc Analyze;                                            // empty: pipeline::Process
  RulesLoader LoadRules;                                          // empty: through the REST API
  unsigned Processors = 0;                                        // logical processors; 0: ask the system per scan
  std::string DefaultOrigin = std::string(kProductionAPIOrigin);  // when a browser names no server

  // "Quillpost/<Version> (<os>)".
  std::string UserAgent() const;

  // Sign-in.
  std::optional<session::Session> Session() const;
  agent::User User() const;
  std::shared_ptr<agent::Queue> Queue() const;
  // Adds 1 to the metric with the signed-in organisation ("0" when signed out) as its category.
  void Count(std::string_view metric) const;
  // True when a session for this server and organisation is in force afterwards. Without
  // remember, while a remembered sign-in is active, nothing changes, and the answer is true only
  // when the session in force already serves this origin and organisation.
  bool SetSession(const base::Context& ctx, std::string_view baseURL, std::string_view token, std::string_view orgID,
                  std::string_view callerUserAgent, bool remember);
  // Signs in with the remembered session, once. True when that settled it: signed in, nothing
  // usable remembered, refused by the server (401 or 403), or overtaken by another sign-in or
  // sign-out. False when the server could not be reached or failed otherwise: the record is kept
  // and RetryRestore tries again.
  bool RestoreSession(const base::Context& ctx);
  // Tries the remembered session again after growing pauses until it is settled, another sign-in
  // or sign-out happens, or ctx ends.
  void RetryRestore(const base::Context& ctx);
  void SignOut();
  // For the shutdown: ends the upload workers and joins them, and refuses every later sign-in, so
  // that OnUploadDone is never called once this returned.
  void Stop();

  // Scans. The page callback gets each delivered page once, in page order, never two at once,
  // possibly on a worker thread; it must not call back into the same scan.
  ScanResult Scan(const base::Context& ctx, const std::string& device, const ScanOptions& opts,
                  const std::function<void(const Page&)>& onPage);
  void StopScan(const std::string& device);
  // For the shutdown, before anything else: cuts every running scan short without waiting for its
  // device (the page under way and any page not yet delivered are dropped), and refuses later
  // scans. Each such scan answers kStoppingText.
  void EndScans();
  bool Scanning() const;

  // One page's analysis, caching and direct upload: a page, none for a blank page, or an error.
  base::Result<std::optional<Page>> ProcessPage(const base::Context& ctx, const PageJob& job, int index,
                                                std::string_view data, bool autoCrop);

  // The barcode rules of the session's server and organisation as cached now; never waits.
  RulesPtr BarcodeRules(const session::Session& s);
  // The session whose organisation's rules a scan request uses.
  session::Session ScanSession(const ScanOptions& opts) const;

  // Requests.
  agent::Capabilities Capabilities() const;
  base::Result<std::vector<scan::Device>> Scanners(const base::Context& ctx);
  base::Result<std::vector<scan::Prop>> DeviceProps(const base::Context& ctx, const std::string& device);
  scan::Settings DeviceSettings(const std::string& device) const;
  base::Result<void> SetDeviceSettings(const std::string& device, const scan::Settings& settings);
  // The user settings a browser of `callerOrigin` may see: all but "AllowedOrigins" and
  // "Pairings", and "Session" only when it belongs to that origin. With a key, that key alone
  // ("" when absent or hidden).
  std::map<std::string, std::string> UserConfig(std::string_view callerOrigin, const std::string& key) const;
  base::Result<void> SetUserConfig(std::string_view callerOrigin, const std::string& key, const std::string& value);
  // The document's JSON, fetched with the signed-in session.
  base::Result<base::Json> GetDocument(const base::Context& ctx, std::int64_t id) const;
  // Purges old cached page images now and every kPurgeEvery until ctx ends.
  void RunCachePurge(const base::Context& ctx);

 private:
  struct QueueWorker {
    std::function<void()> cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  struct ScanStats;

  base::Clock& clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }
  sablekit::log::Logger logger() const { return Log ? *Log : sablekit::log::Default(); }
  RulesCache& rules();
  std::string originOf(std::string_view baseURL) const;
  // Signs in with the session: "me", the queue, then the new state unless a later sign-in or
  // sign-out began meanwhile.
  base::Result<void> activate(const base::Context& ctx, session::Session s, std::uint64_t generation);
  // One restore attempt; a retry gives way to any sign-in or sign-out since the last attempt.
  bool restore(const base::Context& ctx, bool retry);
  void reportSession(std::uint64_t generation, const agent::User& user);
  void reapWorkersLocked(std::vector<QueueWorker>& out);

  std::optional<base::Error> scan(const base::Context& ctx, const std::string& device, const ScanOptions& opts,
                                  ScanStats& stats, const std::function<void(const Page&)>& onPage,
                                  std::vector<ImageResult>& results, bool& stopped);
  base::Result<std::optional<session::Session>> uploadSession(const ScanOptions& opts) const;

  mutable std::mutex mu_;
  std::optional<session::Session> session_;                // guarded by mu_
  agent::User user_;                                       // guarded by mu_
  std::map<std::string, std::function<void()>> scanning_;  // guarded by mu_; device → its scan's cancel
  std::shared_ptr<agent::Queue> queue_;                    // guarded by mu_
  std::function<void()> queueCancel_;                      // guarded by mu_
  std::uint64_t generation_ = 0;                           // guarded by mu_; counts sign-ins and sign-outs begun
  std::uint64_t restoring_ = 0;                            // guarded by mu_; the last restore attempt's generation
  std::vector<QueueWorker> workers_;                       // guarded by mu_; queue workers not yet joined
  bool stopped_ = false;                                   // guarded by mu_; Stop was called
  std::atomic<bool> scansEnded_{false};                    // EndScans was called

  std::mutex hookMu_;  // serialises OnSession, so the last report is of the user in force

  std::once_flag rulesOnce_;
  std::unique_ptr<RulesCache> rules_;  // made on first use, once the seams are set
};

// The cached image's file name for a page key: "Scan-" + key + ".jpg".
std::string CacheName(std::string_view pageKey);

// A folder's listing for the browser's file picker: folders, then files, each sorted byte-wise.
// "%HOME%" is the home folder; "" lists the file-system root. Unreadable items are left out.
std::vector<DirEntry> ListDir(const std::string& folder);

// Removes the files "Scan-*.jpg" directly in the folder that are older than maxAge by `clock`.
void PurgeCache(const std::filesystem::path& folder, base::Duration maxAge, base::Clock& clock = base::RealClock());

}  // namespace quillpost::agent
