/*
 * Runs each reply stream on its own delivery thread. The factories check the target and construct
 * the Replier, then start the thread. add formats each reply once and appends it to log_ under
 * mu_. run waits on cond_ for the reply numbered next_, delivers it with the lock released (socket
 * first, HTTP as fallback), then either advances next_ or backs off and, after retry_for of
 * failures, pauses. Resume rewinds next_ and may swap the target. Retire sets retired_ and cancels
 * ctx_, which ends both the condition wait and any sleep or HTTP call.
 */
#include "sablekit/sse/replier.h"

#include <algorithm>
#include <utility>

#include "sablekit/base/json.h"
#include "sablekit/sse/sse_internal.h"
#include "sablekit/sse/stream.h"

namespace sablekit::sse {

namespace {

// Together with kMaxWait, the tests expect back-off waits of 1, 2, 4, 5, 5 s.
constexpr base::Duration kFirstWait = std::chrono::seconds(1);
constexpr base::Duration kMaxWait = std::chrono::seconds(5);
// The most of a publish answer that is read: enough for {"delivered": n}.
constexpr std::size_t kAnswerLimit = 1024;

// Only URL, JWT and topic must be non-empty; the remaining field of the publish info is not
// checked.
bool complete(const protocol::PublishInfo& p) { return !p.URL.empty() && !p.JWT.empty() && !p.Topic.empty(); }

}  // namespace

std::shared_ptr<Replier> NewReplierAt(const protocol::Request& request, std::int64_t first, ReplierOptions options) {
  if (!request.Pub || !complete(*request.Pub)) return nullptr;
  // The Private tag keeps construction to the factories while still letting make_shared call a
  // public constructor. start runs only after the object is fully built and owned by a shared_ptr.
  auto r = std::make_shared<Replier>(Replier::Private{}, request.ID, *request.Pub, nullptr, first, std::move(options));
  r->start();
  return r;
}

std::shared_ptr<Replier> NewSocketReplier(const std::string& id, const std::string& topic, std::int64_t first,
                                          std::shared_ptr<Socket> socket, ReplierOptions options) {
  if (!socket) return nullptr;
  // With only a topic, the URL is empty, so deliver never falls back to HTTP for this stream.
  auto r = std::make_shared<Replier>(Replier::Private{}, id, protocol::PublishInfo{.Topic = topic}, std::move(socket),
                                     first, std::move(options));
  r->start();
  return r;
}

Replier::Replier(Private, std::string id, protocol::PublishInfo target, std::shared_ptr<Socket> socket,
                 std::int64_t first, ReplierOptions options)
    : id_(std::move(id)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      ring_(options_.ring ? *options_.ring : debuglog::Process()),
      target_(std::move(target)),
      socket_(std::move(socket)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The first number comes from a peer: INT64_MAX becomes kMaxFirstSeq and -3 becomes 0, so first_
  // plus the log's size cannot overflow.
  first_ = std::clamp<std::int64_t>(first, 0, kMaxFirstSeq);
  next_ = first_;
}

void Replier::start() {
  task_ = std::jthread([this] { run(); });
}

Replier::~Replier() {
  // Retire wakes run and cancels ctx_. The timer is then stopped, and the task is joined before
  // any field it uses is destroyed.
  Retire();
  {
    std::lock_guard lock(mu_);
    if (retire_timer_) retire_timer_->Stop();
  }
  if (task_.joinable()) task_.join();
}

void Replier::SetSocket(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard lock(mu_);
    socket_ = std::move(socket);
  }
  cond_.notify_all();
}

void Replier::Ack() { add("ack", "", ""); }
void Replier::Page(const std::string& file, const std::string& data) { add("page", file, data); }
void Replier::Ping() { add("ping", "", ""); }
void Replier::Final(const std::string& data) { add("final", id_ + ".json", data); }

void Replier::add(std::string_view kind, std::string_view file, std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    // Numbers follow from the log's size; with first_ 5, three replies get 5, 6 and 7.
    std::int64_t seq = first_ + static_cast<std::int64_t>(log_.size());
    // Each reply is formatted once and shared, so run can send it without the lock and send it
    // again after a resume.
    log_.push_back(
        std::make_shared<const std::string>(internal::Message(id_, seq, kind, file, data, options_.max_inline)));
  }
  cond_.notify_all();
}

void Replier::Resume(std::int64_t after, const std::optional<protocol::PublishInfo>& pub) {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    // Written so that no sum can overflow: after comes from the peer.
    if (after < next_ - 1) next_ = std::max(after + 1, first_);
    // With reply 0 in flight, after -1 marks it for sending again; after 0 means the peer will
    // have it.
    if (in_flight_ >= 0 && after < in_flight_) redeliver_in_flight_ = true;
    if (pub && complete(*pub)) target_ = *pub;
    waiting_ = false;
    // Ends the pause and the failure run, but the back-off lives in run and is kept.
    fail_since_.reset();
    ring_.Event("SSE reply resume", "id", id_, "after", after, "events",
                first_ + static_cast<std::int64_t>(log_.size()));
  }
  cond_.notify_all();
}

void Replier::Retire() {
  {
    std::lock_guard lock(mu_);
    retired_ = true;
  }
  cond_.notify_all();
  cancel_();
}

void Replier::RetireAfter(base::Duration d) {
  // A weak reference lets a stream dropped early simply end; a new call stops the previous timer,
  // so only the latest deadline applies.
  std::weak_ptr<Replier> self = weak_from_this();
  auto timer = clock_.AfterFunc(d, [self] {
    if (auto r = self.lock()) r->Retire();
  });
  std::lock_guard lock(mu_);
  if (retire_timer_) retire_timer_->Stop();
  retire_timer_ = std::move(timer);
}

std::int64_t Replier::Len() const {
  std::lock_guard lock(mu_);
  return first_ + static_cast<std::int64_t>(log_.size());
}

std::int64_t Replier::Next() const {
  std::lock_guard lock(mu_);
  return next_;
}

bool Replier::Paused() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool Replier::Retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

void Replier::run() {
  Backoff backoff(kFirstWait, kMaxWait);
  for (;;) {
    std::unique_lock lock(mu_);
    cond_.wait(lock,
               [&] { return retired_ || (!waiting_ && next_ - first_ < static_cast<std::int64_t>(log_.size())); });
    if (retired_) return;
    const std::int64_t seq = next_;
    auto body = log_[static_cast<std::size_t>(seq - first_)];
    auto target = target_;
    auto socket = socket_;
    in_flight_ = seq;
    redeliver_in_flight_ = false;
    // Target, socket and body are copied first, so add, Resume and SetSocket can proceed during
    // the delivery.
    lock.unlock();

    auto r = deliver(target, socket, *body);

    lock.lock();
    in_flight_ = -1;
    if (r) {
      // Advances only if no Resume moved next_ or asked again for this reply meanwhile; otherwise
      // the next pass sends from the rewound point.
      if (next_ == seq && !redeliver_in_flight_) ++next_;
      fail_since_.reset();
      lock.unlock();
      backoff.Reset();
      continue;
    }
    // A failure caused by retirement cancelling ctx_ is neither logged nor retried.
    if (retired_) return;
    const base::MonoTime now = clock_.Monotonic();
    // Logs once per run of failures, with the JWT masked out of the reason.
    if (!fail_since_) {
      fail_since_ = now;
      ring_.Event("SSE reply failed; retrying", "id", id_, "seq", seq, "reason",
                  internal::Mask(r.error().Message(), target.JWT));
    }
    // The window counts from the run's first failure: with 120 s, failures at 0 to 117 s retry,
    // and the one at 122 s pauses.
    if (now - *fail_since_ > options_.retry_for) {
      waiting_ = true;
      ring_.Event("SSE reply waiting for resume", "id", id_, "seq", seq);
    }
    lock.unlock();
    base::Duration wait = backoff.Next();
    if (options_.on_retry) options_.on_retry(seq, wait);
    // Returns false once ctx_ is cancelled, ending the task.
    if (!clock_.Sleep(ctx_, wait)) return;
  }
}

base::Result<void> Replier::deliver(const protocol::PublishInfo& target, const std::shared_ptr<Socket>& socket,
                                    const std::string& body) {
  if (!socket) return send(target, body);
  auto [ctx, cancel] = base::WithTimeout(ctx_, clock_, internal::SendTime(body.size()));
  auto delivered = socket->Publish(ctx, target.Topic, body);
  cancel();
  if (delivered) {
    // A zero count with no error fails the delivery without trying HTTP; only a socket error falls
    // back.
    if (*delivered > 0) return {};
    return base::Fail("not delivered");
  }
  if (!target.URL.empty()) return send(target, body);
  return base::Fail(delivered.error());
}

base::Result<void> Replier::send(const protocol::PublishInfo& target, const std::string& body) {
  std::string wrapped = internal::Wrap(body, target.Topic);
  auto answer =
      internal::Post(ctx_, clock_, options_.http, target, wrapped, internal::SendTime(wrapped.size()), kAnswerLimit);
  if (!answer) return base::Fail(answer.error());
  // Any non-2xx status fails, including redirects.
  if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    return base::Fail("HTTP " + std::to_string(answer->StatusCode));
  }
  if (auto json = base::ParseJson(answer->Body); json && json->is_object()) {
    const base::Json* delivered = base::Member(*json, "delivered");
    // Only a numeric delivered equal to 0 fails; a missing field, the string "0" or a non-JSON
    // body all count as delivered.
    if (delivered && delivered->is_number() && *delivered == 0) return base::Fail("not delivered");
  }
  return {};
}

}  // namespace sablekit::sse
