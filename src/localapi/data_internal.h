// The data port's page helpers and its upload route, apart from the HTTP server that carries them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/url.h"
#include "src/agent/agent.h"
#include "src/localapi/form.h"
#include "src/localapi/server.h"

namespace quillpost::localapi::detail {

// "^/Scan-[0-9A-Za-z_-]{1,64}\.jpg$": the only paths that name a cached page.
bool IsPagePath(std::string_view path);

// A decimal integer; anything malformed or out of range is 0.
int AtoiOrZero(std::string_view s);

struct PageFile {
  std::string data;
  std::time_t mtime = 0;
};

// A regular file of the cache, not through a link, of a plausible size.
std::optional<PageFile> ReadPage(const std::filesystem::path& path);

struct Answer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// The most a form's "barcodes" and "barcode_miss" values may hold each: far more than the
// barcodes of any page, and small enough that a job record always fits the queue's bound.
inline constexpr std::size_t kMaxBarcodeField = 64 * 1024;

// The most bytes of posted files all uploads of the process may be staging at once: a few pages
// of the largest size. An upload whose bytes would pass it is refused (503) and its bytes are not
// kept, so uploads held open cannot fill the disk.
inline constexpr std::uint64_t kMaxStaging = std::uint64_t{256} << 20;

// Answers of the upload route when its page cannot be queued: fixed texts, as the errors behind
// them name local paths (logged as "upload not queued").
inline constexpr std::string_view kBusyText = "Quillpost is busy with other uploads; try again shortly";
inline constexpr std::string_view kDiskFullText = "not enough disk space to queue the page";
inline constexpr std::string_view kNotQueuedText = "the page could not be queued";
// The other refusals of the port: each names what it refuses and why.
inline constexpr std::string_view kStoppingText = "Quillpost is stopping; try again once it runs again";
inline constexpr std::string_view kConnectionsText = "Quillpost has too many connections open; try again shortly";
inline constexpr std::string_view kClientClosedText =
    "the page was not queued: the client closed its side of the connection before the answer";

// The answers, as JSON, for every route: other uploads fill the uploads' slots (or the staging
// room, or the queue), and the agent stops.
Answer BusyAnswer();
Answer StoppingAnswer();

// The longest an upload waits for the queue (other producers committing their jobs) before it is
// refused (503), so a browser is told soon to try again.
inline constexpr base::Duration kQueueWait = std::chrono::seconds(10);

// The refusals of an upload that its header alone decides (method, sign-in, server, document),
// so a refused upload's body is never read; none when the body is to be read.
std::optional<Answer> RefuseUpload(agent::Agent& agent, std::string_view method, const base::URL& target,
                                   const Pairing& from);

// A request to "/upload" that passed the checks of its header, its body read as it arrives: form
// values are kept within their limits and the bytes of a posted file go straight into a payload
// staged in the queue. Dropped before Finish (a connection that ends mid-body) or answered with a
// refusal, it leaves nothing staged.
class Upload final : private FormSink {
 public:
  // `target` gives docid, scanner, key, r, name and the form values the body does not; `from` is
  // the posting pairing.
  Upload(agent::Agent& agent, base::Clock& clock, std::string_view method, base::URL target,
         std::string_view contentType, Pairing from);
  ~Upload() override;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The next bytes of the body.
  void Body(std::string_view bytes);
  // Queues the posted page (a cached page by key, or the posted file) for the signed-in user, tagged
  // with the posting pairing; the answer is the upload id, or a refusal. `bodyTooLarge`: the body was
  // over kMaxUploadBody and was not read whole. Waits no longer than kQueueWait for other producers.
  Answer Finish(bool bodyTooLarge);

  // Finish in two steps, for a caller that commits elsewhere than where the body was read.
  // Settle does all but the commit (the checks, the cached page, the payload's sync to the disk),
  // none of which waits for other producers; a refusal ends the upload there.
  std::optional<Answer> Settle(bool bodyTooLarge);
  // Queues the settled page; `ctx` bounds the wait for other producers.
  Answer Commit(const base::Context& ctx);
  // The answer when the upload is given up before its commit (`why`: the agent stops, say); it
  // keeps nothing staged.
  Answer Abandon(const base::Error& why);

 private:
  struct Field {
    std::string value;
    bool oversized = false;
  };
  void Value(std::string name, std::string value, bool oversized) override;
  void FileBegin(std::string field, std::string fileName) override;
  void FileData(std::string_view bytes) override;
  // Drops the staged payload (with its folder) and gives back its share of kMaxStaging.
  void dropStaged();
  // The answer to a failure to stage or queue the page.
  Answer notQueued(const base::Error& why) const;

  agent::Agent& agent_;
  base::Clock& clock_;
  const std::string method_;
  const base::URL target_;
  const Pairing from_;
  const std::string key_;                        // a cached page to queue instead of a posted file
  std::optional<FormReader> form_;               // none: the body's type is malformed
  std::optional<Field> barcodes_, barcodeMiss_;  // their first values in the body
  bool fileBegun_ = false;                       // the first file part named "file" began
  bool inFile_ = false;                          // its bytes are coming
  std::string fileName_;
  std::string head_;                     // its first bytes, to sniff its type
  std::shared_ptr<agent::Queue> queue_;  // the one it is staged in
  std::unique_ptr<sablekit::uploads::Staged> staged_;
  std::uint64_t counted_ = 0;  // bytes of staged_ counted against kMaxStaging
  std::optional<base::Error> stageErr_;
  // Between Settle and Commit: the job and the queue it goes into.
  std::optional<sablekit::uploads::Data> settled_;
  std::shared_ptr<agent::Queue> commitTo_;
};

// The threads that settle and commit uploads: the payload and record syncs of this many uploads
// overlap, and those ready at once share one commit.
inline constexpr int kCommitThreads = 8;

// "the client closed the connection": an upload given up by its client before it was queued
// (Is Canceled).
const base::Error& ClientGone();
// "the agent is stopping": an upload given up because the port stops (Is Canceled).
const base::Error& AgentStopping();

// Settles and commits uploads on threads of their own, so that waiting for the disk or for other
// producers holds none of the data port's few I/O threads: page images are answered whatever the
// queue does. Each upload has kQueueWait from its submission, apart from its own settling (the
// sync of its payload); an upload whose time is up, or whose client closed the connection, before
// its settling begins is answered at once and nothing of it is queued; one whose time is up or
// whose client went while it settles or waits for the commit is not committed. Stop answers the
// uploads not yet begun at once and ends the others at their next step.
class Committer {
 public:
  // The answer to an upload; called on a committing thread, on the thread that ended its wait
  // (its deadline's timer, the connection's, Stop's), or on the submitting one after Stop.
  using Reply = std::function<void(Answer)>;

  // `clock` times the waits.
  explicit Committer(base::Clock& clock, int threads = kCommitThreads);
  ~Committer();  // stops
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Settles and commits `upload` (Upload::Settle, Upload::Commit) and gives the answer to `reply`.
  // `peer` ends when the client closed its connection.
  void Submit(std::unique_ptr<Upload> upload, bool bodyTooLarge, const base::Context& peer, Reply reply);
  // Answers the uploads not yet begun (busy), ends the waits under way and ends the threads once
  // the disk work under way is done. Later submissions are refused at once. Later calls do nothing.
  void Stop();

 private:
  struct Job {
    std::uint64_t id = 0;
    std::unique_ptr<Upload> upload;
    bool bodyTooLarge = false;
    Reply reply;
    base::Context peer = base::Context::Background();
    base::Context alive = base::Context::Background();    // ends with the client or at Stop
    base::MonoTime deadline{};
    base::Context waiting = base::Context::Background();  // `alive` up to the deadline
    base::Context::Registration stopLink;                // Stop ends `alive`
    base::Context::Registration expiry;                  // `waiting` ended: given up unless begun
  };
  void work();
  void serve(Job& job);
  // Gives up the job `id` when it is still waiting to begin.
  void giveUp(std::uint64_t id);
  // Why a job's wait ended, for its answer and the log.
  base::Error whyEnded(const Job& job) const;

  base::Clock& clock_;
  const std::pair<base::Context, std::function<void()>> stop_;  // ends with Stop
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> pending_;      // guarded by mu_; not begun, oldest first
  std::uint64_t nextID_ = 1;     // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  std::vector<std::jthread> threads_;  // last: started once the rest is ready
};

}  // namespace quillpost::localapi::detail
