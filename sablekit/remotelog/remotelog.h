// The remote log reporter: sends the agent's important log records (NOTICE and above) to the
// signed-in server's agent-log endpoints, without credentials or the secret parts of addresses.
// Logging never waits for the network: lines go through a bounded queue to one sender thread, and
// what does not fit is dropped. Level words, the user-agent and redaction are shared with problem
// reports.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/log/log.h"
#include "sablekit/session/http_client.h"
#include "sablekit/session/session.h"

namespace sablekit::remotelog {

inline constexpr std::size_t kQueueLimit = 256;    // lines waiting for the sender
inline constexpr std::size_t kPendingLimit = 100;  // records held until the first sign-in
inline constexpr std::size_t kBatchLines = 50;
inline constexpr std::size_t kMaxText = 16384;  // bytes of a record's text sent
inline constexpr int kBreadcrumbLines = 30;
inline constexpr base::Duration kBatchWait = std::chrono::seconds(1);
inline constexpr base::Duration kCloseBudget = std::chrono::seconds(2);
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(5);

struct ReporterOptions {
  std::string product;  // "Quillpost.app"
  std::string version;
  // Where the reporter's own warnings go (over the log file, never back to the reporter); none
  // drops them.
  std::optional<log::Logger> local;
  base::Clock* clock = nullptr;  // the batch wait and the close budget; the real clock when none
  // The client for log requests; when none, one with a 5-second time-out on `clock`. Must outlive
  // the reporter.
  const session::HTTPClient* http = nullptr;
};

// Queues the text form of each record of NOTICE and above for the signed-in server and sends the
// queue in batches of up to 50 lines from a thread of its own. Before the first Configure up to
// 100 records wait; Close gives the sender two seconds to drain. Every operation may be called
// from any thread.
class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  // Starts the sender thread.
  static std::shared_ptr<Reporter> New(ReporterOptions options);
  // Closes (see Close) and joins the sender.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Text after the organisation in every line (the start of the install id and the platform).
  void SetIdentity(std::string identity);
  // Source of the recent lines attached to error records (the recent-events ring).
  void SetBreadcrumbs(std::function<std::vector<std::string>(int n)> source);
  // Called on the logging thread, without the reporter's lock, for every record of Warn and above
  // with its level and the target's organisation ("" before sign-in).
  void SetOnRecord(std::function<void(log::Level, const std::string& org)> hook);

  // Makes the session's server the target; lines already queued keep the server they were queued
  // for. Held records are then queued, redacted with this session's token. A session that does
  // not validate changes nothing.
  base::Result<void> Configure(const session::Session& session);

  // The target origin and token; both "" before the first Configure.
  std::pair<std::string, std::string> Destination() const;
  // The target's organisation; "" before the first Configure.
  std::string Org() const;

  // The reporter's handler in a logging chain: queues NOTICE and above and passes every record to
  // `local` (may be null) when that is enabled for it.
  std::shared_ptr<const log::Handler> Handler(std::shared_ptr<const log::Handler> local);

  // Nothing more is queued; the sender drains the queue for at most two seconds on the clock and
  // is then stopped, its request in flight cancelled. Later calls, and calls in a forked child
  // (which has no sender), return at once.
  void Close();

 private:
  struct Entry {
    std::string base;  // target origin
    std::string kind;  // level word
    std::string line;
  };
  struct Pending {
    log::Level level;
    std::string text;
  };
  class RemoteHandler;

  explicit Reporter(ReporterOptions options);
  void enqueue(log::Level level, std::string text);
  void queueLocked(log::Level level, std::string text);
  std::string withBreadcrumbsLocked(std::string text) const;
  void run();
  base::Result<void> deliver(const std::vector<Entry>& batch);
  base::Result<void> sendBatch(const std::string& origin, const std::vector<const Entry*>& lines);
  base::Result<void> send(const std::string& origin, const Entry& entry);

  const pid_t owner_ = ::getpid();  // the process whose thread sends
  const std::string product_;
  const std::string version_;
  const std::string userAgent_;
  const std::optional<log::Logger> local_;
  base::Clock& clock_;
  std::optional<session::HTTPClient> ownHTTP_;
  const session::HTTPClient* http_;
  // The stop signal: ends the sender's waits and its request in flight.
  std::pair<base::Context, std::function<void()>> stop_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a line was queued, the queue closed, the stop came, a batch is due
  std::string base_;                 // guarded by mu_; target origin
  std::string org_;                  // guarded by mu_
  std::string token_;                // guarded by mu_; only for redaction
  std::string identity_;             // guarded by mu_
  std::function<std::vector<std::string>(int)> breadcrumbs_;      // guarded by mu_
  std::function<void(log::Level, const std::string&)> onRecord_;  // guarded by mu_
  std::vector<Pending> pending_;                                  // guarded by mu_
  std::deque<Entry> queue_;                                       // guarded by mu_
  bool closed_ = false;                                           // guarded by mu_
  bool senderDone_ = false;                                       // guarded by mu_
  std::set<std::string> legacy_;                                  // guarded by mu_; origins without the batch endpoint
  std::jthread sender_;                                           // last: started once everything it uses exists
};

// The level word of the endpoints: "error" (8 and above), "warn" (4 to 7), "info" (0 to 3, NOTICE
// included) or "debug" (below 0).
std::string_view LevelWord(log::Level level);

// The product without a trailing ".exe" and then ".app", "/" and the version
// ("Quillpost.app", "1.2" → "Quillpost/1.2").
std::string UserAgent(std::string_view product, std::string_view version);

// The text with every occurrence of `token` (when not empty) replaced by "[redacted]", then every
// address starting with "http://" or "https://" (in any case), up to the next white space, '"',
// '<' or '>', reduced to scheme, host and path; an address that does not parse becomes
// "[redacted URL]".
std::string Redact(std::string_view text, std::string_view token);

// Logs at level NOTICE on `logger`, or on the process's default logger when none is given.
void Notice(const log::Logger* logger, std::string message, std::vector<log::Attr> attrs = {});

}  // namespace sablekit::remotelog
