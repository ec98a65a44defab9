/*
 * Post formats and wraps each message under the lock and queues it, and a task per publisher sends
 * the queue in order, each post limited to 3 s. The first failed post, or a full queue, fails the
 * publisher and marks its URL in a shared FailedURLs table. New then refuses that URL for
 * kFailedURLSilence. PublisherSet gives publishers a context it cancels on destruction, and holds
 * closed publishers until their tasks end.
 */
#include "sablekit/sse/publisher.h"

#include <utility>

#include "sablekit/sse/sse_internal.h"

namespace sablekit::sse {

namespace {
constexpr base::Duration kPostLimit = std::chrono::seconds(3);
}  // namespace

FailedURLs& FailedURLs::Process() {
  static FailedURLs* urls = new FailedURLs;  // never destroyed: publishers may outlive static teardown
  return *urls;
}

void FailedURLs::Mark(const std::string& url, base::MonoTime until) {
  std::lock_guard lock(mu_);
  until_[url] = until;
}

// An expired entry is erased on lookup. Example: marked until 60 s and checked at 60 s, the entry
// is not later than now, so it is removed and not skipped.
bool FailedURLs::Skipped(const std::string& url, base::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = until_.find(url);
  if (it == until_.end()) return false;
  if (it->second > now) return true;
  until_.erase(it);
  return false;
}

std::unique_ptr<Publisher> New(const protocol::Request& request, PublisherOptions options) {
  if (!request.Pub || request.Pub->URL.empty() || request.Pub->JWT.empty() || request.Pub->Topic.empty()) {
    return nullptr;
  }
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  FailedURLs& failed = options.failed ? *options.failed : FailedURLs::Process();
  if (failed.Skipped(request.Pub->URL, clock.Monotonic())) {
    debuglog::Ring& ring = options.ring ? *options.ring : debuglog::Process();
    ring.Event("SSE publish skipped; URL failed recently", "id", request.ID);
    return nullptr;
  }
  auto p = std::make_unique<Publisher>(Publisher::Private{}, request.ID, *request.Pub, std::move(options));
  // The task starts only once the Publisher is fully built; the raw pointer stays valid because
  // the destructor joins the task.
  p->task_ = std::jthread([raw = p.get()] { raw->run(); });
  return p;
}

Publisher::Publisher(Private, std::string id, protocol::PublishInfo pub, PublisherOptions options)
    : id_(std::move(id)),
      pub_(std::move(pub)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      ring_(options_.ring ? *options_.ring : debuglog::Process()),
      failed_urls_(options_.failed ? *options_.failed : FailedURLs::Process()) {}

Publisher::~Publisher() {
  Close();
  if (task_.joinable()) task_.join();
}

void Publisher::Post(std::string_view kind, std::string_view file, std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || closed_) return;
    std::string message = internal::Message(id_, seq_++, kind, file, data, options_.max_inline);
    // At 1024 queued messages the next one fails the publisher instead of waiting, so Post never
    // blocks.
    if (queue_.size() >= kPublisherQueue) {
      failLocked("queue full");
      return;
    }
    queue_.push_back(internal::Wrap(message, pub_.Topic));
  }
  cond_.notify_all();
}

void Publisher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

bool Publisher::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool Publisher::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Publisher::WaitDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cond_.wait_for(lock, limit, [&] { return done_; });
}

// Only the first failure marks the URL and logs, and the JWT is masked out of the reason.
void Publisher::failLocked(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  failed_urls_.Mark(pub_.URL, clock_.Monotonic() + kFailedURLSilence);
  ring_.Event("SSE publish failed", "id", id_, "reason", internal::Mask(reason, pub_.JWT));
}

void Publisher::run() {
  for (;;) {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The task wakes on close or on a message, so an empty queue here means closed with everything
    // sent: queued messages drain first.
    if (queue_.empty()) break;  // closed and drained
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // After a failure or shutdown, messages are still popped but not sent, so the loop reaches the
    // close.
    if (failed_) continue;
    if (options_.ctx.Done()) continue;  // shutting down: not a failure of the address
    // The lock is released during the post, so Post and Close never wait on the network.
    lock.unlock();
    auto r = send(body);
    lock.lock();
    // An error after the context ended counts as shutdown, so the URL is not marked.
    if (!r && !options_.ctx.Done()) failLocked(r.error().Message());
  }
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cond_.notify_all();
}

base::Result<void> Publisher::send(const std::string& body) {
  // The answer is not looked at: only the status counts.
  auto answer = internal::Post(options_.ctx, clock_, options_.http, pub_, body, kPostLimit, 0);
  if (!answer) return base::Fail(answer.error());
  if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    return base::Fail("HTTP " + std::to_string(answer->StatusCode));
  }
  return {};
}

PublisherSet::PublisherSet() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Cancelling first ends posts in flight at once. The publishers are moved out under the lock and
// destroyed outside it, as each destructor joins its task.
PublisherSet::~PublisherSet() {
  cancel_();
  std::vector<std::unique_ptr<Publisher>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  held.clear();  // each closes and joins; their posts end at once with the context
}

void PublisherSet::Adopt(std::unique_ptr<Publisher> publisher) {
  // Declared before the lock guard, so ended publishers are destroyed, and their tasks joined,
  // after mu_ is released.
  std::vector<std::unique_ptr<Publisher>> finished;
  std::lock_guard lock(mu_);
  if (publisher) {
    publisher->Close();
    held_.push_back(std::move(publisher));
  }
  for (auto it = held_.begin(); it != held_.end();) {
    if ((*it)->Done()) {
      finished.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t PublisherSet::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace sablekit::sse
