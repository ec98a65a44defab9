/*
 * Signs the agent in and out and keeps one upload-queue worker per signed-in session. SetSession
 * and restore both go through activate, which fetches "me", opens the queue, and then, under mu_,
 * installs the session, user and queue and starts the worker thread. generation_ is raised under
 * mu_ by each sign-in, restore attempt and sign-out, so a slower activation, restore retry or
 * OnSession report sees that something later began and gives way. Workers that are replaced or
 * cancelled are moved out under the lock and joined only after it is released. Stop cancels them
 * all and makes every later activate fail.
 */
#include "src/agent/agent.h"

#include <algorithm>

#include "sablekit/pipeline/memory.h"
#include "src/platform/identity.h"

namespace quillpost::agent {

namespace {

// The static local's initialiser runs TuneAllocator once per process, however many agents are
// built or from how many threads; its result is discarded.
void tuneAllocatorOnce() {
  static const bool tuned = [] { return sablekit::pipeline::TuneAllocator(); }();
  (void)tuned;
}

}  // namespace

Agent::Agent() { tuneAllocatorOnce(); }

Agent::~Agent() {
  Stop();
  // The rule cache joins its loads as it goes.
}

// Setting stopped_ under the same lock that activate checks means no worker can start after this
// point; the jthreads moved into the local vector join when it is destroyed.
void Agent::Stop() {
  std::vector<QueueWorker> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (queueCancel_) queueCancel_();
    queueCancel_ = nullptr;
    for (auto& w : workers_) w.cancel();
    workers.swap(workers_);
  }
  // The threads are joined as `workers` goes, outside the lock: their hooks may call the agent.
}

std::string Agent::UserAgent() const { return "Quillpost/" + Version + " (" + std::string(platform::kOS) + ")"; }

// call_once defers building the cache until first use, so Clock and LoadRules are read only once
// the settings are filled; the logger lambda calls logger() on each use.
RulesCache& Agent::rules() {
  std::call_once(rulesOnce_,
                 [&] { rules_ = std::make_unique<RulesCache>(clock(), LoadRules, [this] { return logger(); }); });
  return *rules_;
}

// An empty baseURL means DefaultOrigin; either way session::Origin reduces the URL to its origin.
std::string Agent::originOf(std::string_view baseURL) const {
  return session::Origin(baseURL.empty() ? std::string_view(DefaultOrigin) : baseURL);
}

std::optional<session::Session> Agent::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

User Agent::User() const {
  std::lock_guard lock(mu_);
  return user_;
}

std::shared_ptr<Queue> Agent::Queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}

// User() takes mu_ and returns a copy, so the telemetry call runs without the lock.
void Agent::Count(std::string_view metric) const {
  if (Telemetry == nullptr) return;
  std::string org = User().OrgID;
  Telemetry->Metric(org.empty() ? "0" : org, metric, 1);
}

bool Agent::SetSession(const base::Context& ctx, std::string_view baseURL, std::string_view token,
                       std::string_view orgID, std::string_view callerUserAgent, bool remember) {
  const std::string origin = originOf(baseURL);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!remember && session_ && !Config->Get("Session").empty()) {
      // A sign-in not to be remembered never replaces a remembered one; it succeeds only when the
      // pages would go where the browser believes they go.
      return session::Origin(session_->BaseURL) == origin && session_->OrgID == orgID;
    }
    // The generation is taken before the slow server call, so activate can tell whether a later
    // sign-in or sign-out began while it waited.
    generation = ++generation_;
  }
  session::Session s{.BaseURL = origin,
                     .Token = std::string(token),
                     .OrgID = std::string(orgID),
                     .UserAgent = UserAgent(),
                     .Clock = Clock};
  // Every activate failure gives false, whether it is a bad session, an unreachable server, an
  // undecodable "me", a queue that did not open, or a newer sign-in.
  if (auto r = activate(ctx, s, generation); !r) {
    logger().Warn("session rejected", {{"error", r.error()}});
    return false;
  }
  // The record is written only after activation succeeded, so a refused session is never
  // remembered; a failed write is logged and the sign-in still counts.
  if (remember) {
    StoredSession stored{origin, std::string(token), std::string(orgID), std::string(callerUserAgent)};
    if (auto r = Config->SetJSON("Session", stored); !r) {
      logger().Warn("could not remember session", {{"error", r.error()}});
    }
  }
  return true;
}

bool Agent::RestoreSession(const base::Context& ctx) { return restore(ctx, false); }

// With the constants the pauses are 15 s, 30 s, 60 s, 120 s, 240 s, then 300 s each time (480 s is
// capped). The loop ends when Sleep returns false or an attempt settles.
void Agent::RetryRestore(const base::Context& ctx) {
  base::Duration pause = kRestoreRetryFirst;
  while (clock().Sleep(ctx, pause)) {
    if (restore(ctx, true)) return;
    pause = std::min(pause * 2, kRestoreRetryLongest);
  }
}

bool Agent::restore(const base::Context& ctx, bool retry) {
  StoredSession stored;
  // Nothing remembered, or a record without a token, counts as settled, so no retry follows.
  if (!Config->GetJSON("Session", stored) || stored.Token.empty()) return true;
  session::Session s{.BaseURL = originOf(stored.BaseUrl),
                     .Token = stored.Token,
                     .OrgID = stored.OrgId,
                     .UserAgent = UserAgent(),
                     .Clock = Clock};
  if (auto r = s.Validate(); !r) {
    logger().Warn("remembered session rejected", {{"error", r.error()}});
    return true;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A retry gives way when any sign-in or sign-out began since the last attempt. For example, an
    // attempt sets restoring_ and generation_ to 3, SignOut raises generation_ to 4, and the next
    // retry sees 4 ≠ 3 and returns true.
    if (retry && generation_ != restoring_) return true;
    generation = restoring_ = ++generation_;
  }
  auto r = activate(ctx, s, generation);
  if (r) return true;
  // Only the server's refusal ends the remembered session; an unreachable or failing server is
  // tried again, so an outage at start does not sign the user out for the run.
  const auto* refusal = r.error().As<session::HTTPError>();
  if (refusal != nullptr && (refusal->StatusCode == 401 || refusal->StatusCode == 403)) {
    logger().Warn("remembered session rejected", {{"error", r.error()}});
    return true;
  }
  {
    std::lock_guard lock(mu_);
    // If another sign-in or sign-out began during activate, this failure no longer decides
    // anything and counts as settled.
    if (generation != generation_) return true;
  }
  if (retry) {
    logger().Info("remembered session still not restored", {{"error", r.error()}});
  } else {
    logger().Warn("remembered session not restored yet; trying again", {{"error", r.error()}});
  }
  return false;
}

// The caller holds mu_. Workers whose thread has set done are moved to out so they are joined
// after unlocking; erase returns the next element, so no entry is skipped.
void Agent::reapWorkersLocked(std::vector<QueueWorker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      out.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<void> Agent::activate(const base::Context& ctx, session::Session s, std::uint64_t generation) {
  if (auto r = s.Validate(); !r) return r;
  base::Json me;
  if (auto r = s.CallWithTimeout(ctx, "GET", "me", nullptr, &me, kMeTimeout); !r) return r;
  std::int64_t id = 0;
  agent::User user;
  try {
    // ReadMember may throw; the catch turns that into an ordinary failure.
    base::ReadMember(me, "id", id);
    base::ReadMember(me, "name", user.Name);
    base::ReadMember(me, "email", user.Email);
  } catch (const std::exception& e) {
    return base::Fail(std::string("decode me: ") + e.what());
  }
  // The organisation and server come from the session, not from the "me" answer.
  user.OrgID = s.OrgID;
  user.BaseURL = s.BaseURL;

  std::shared_ptr<agent::Queue> queue;
  if (!UploadDir.empty()) {
    auto opened = OpenQueue ? OpenQueue(UploadDir, s, id) : OpenUploadsQueue(UploadDir, s, id);
    if (!opened) return base::Fail(opened.error());
    queue = std::move(*opened);
    // OnUploadDone is looked up each time an upload finishes, so an empty hook just drops the
    // event.
    queue->SetOnDone([this](const sablekit::uploads::Done& done) {
      if (OnUploadDone) OnUploadDone(done);
    });
  }

  std::vector<QueueWorker> finished;  // joined once the lock is released
  {
    std::lock_guard lock(mu_);
    reapWorkersLocked(finished);
    // The worker starts only here, so a sign-in that loses (or comes after Stop) never ran one.
    if (stopped_) return base::Fail("the agent is stopping");
    if (generation != generation_) {
      // A later sign-in or a sign-out began while this one waited for the server: it wins.
      return base::Fail("sign-in overtaken by a later sign-in or sign-out");
    }
    // The previous session's worker is cancelled here but stays in workers_ until a later activate
    // reaps it or Stop joins it.
    if (queueCancel_) queueCancel_();
    session_ = s;
    user_ = user;
    queue_ = queue;
    queueCancel_ = nullptr;
    if (queue) {
      // The worker's context derives from Background, not ctx, so the queue keeps running after
      // the sign-in request's context ends.
      auto [qctx, cancel] = base::WithCancel(base::Context::Background());
      QueueWorker worker;
      worker.cancel = cancel;
      worker.done = std::make_shared<std::atomic<bool>>(false);
      // The thread holds its own reference to the queue, so the queue lives on after queue_ is
      // replaced. done is set only after Run returns, so reaping never joins a running thread.
      worker.thread = std::jthread([queue, qctx, done = worker.done] {
        queue->Run(qctx);
        done->store(true);
      });
      queueCancel_ = worker.cancel;
      workers_.push_back(std::move(worker));
    }
  }
  // This is called after mu_ is released because OnSession may call back into the agent.
  reportSession(generation, user);
  rules().Get(s);  // starts loading early; the answer is not needed now
  return {};
}

// hookMu_ is held across the generation check and the call, so a stale report cannot land after a
// newer one. For example, if sign-in 5 reports after sign-out 6, it sees 5 ≠ 6 and stays silent.
void Agent::reportSession(std::uint64_t generation, const agent::User& user) {
  if (!OnSession) return;
  std::lock_guard hooks(hookMu_);
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;  // a later change reports its own user
  }
  OnSession(user);
}

// Raising the generation makes any activation still waiting on the server, and any restore retry,
// give way. The remembered record is cleared last, and a failed write is ignored.
void Agent::SignOut() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    if (queueCancel_) queueCancel_();
    session_.reset();
    user_ = agent::User{};
    queue_.reset();
    queueCancel_ = nullptr;
  }
  reportSession(generation, agent::User{});
  (void)Config->Set("Session", "");
}

RulesPtr Agent::BarcodeRules(const session::Session& s) { return rules().Get(s); }

// With no token, or one for the signed-in organisation, the signed-in session (empty when signed
// out) is used. Otherwise a new session is built, filling a missing base URL or organisation from
// the signed-in one. For example, Token "t" with OrgId "" keeps the signed-in organisation and
// server but uses "t".
session::Session Agent::ScanSession(const ScanOptions& opts) const {
  session::Session signedIn = Session().value_or(session::Session{});
  if (opts.Token.empty() || (!opts.OrgId.empty() && opts.OrgId == signedIn.OrgID)) return signedIn;
  std::string base = opts.BaseUrl.empty() ? signedIn.BaseURL : opts.BaseUrl;
  return session::Session{.BaseURL = originOf(base),
                          .Token = opts.Token,
                          .OrgID = opts.OrgId.empty() ? signedIn.OrgID : opts.OrgId,
                          .UserAgent = UserAgent(),
                          .Clock = Clock};
}

}  // namespace quillpost::agent
