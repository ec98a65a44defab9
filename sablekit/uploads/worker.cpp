// The queue's worker: one job at a time through storage address, storage transfer and attach, the
// record rewritten after each step so that a restart resumes where the job stood.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/base/url.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/log/log.h"
#include "sablekit/session/http_client.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queue.h"

namespace sablekit::uploads {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWorkerLock = ".worker.lock";
constexpr std::string_view kPayload = "payload";
constexpr base::Duration kVerifyAfter = 15min;
constexpr base::Duration kAttemptBudget = 30min;
constexpr base::Duration kAddressTimeout = 15s;
constexpr base::Duration kAttachTimeout = 120s;
constexpr base::Duration kVerifyTimeout = 15s;
constexpr base::Duration kTransferTimeout = 30min;
// A storage transfer that moves no bytes for this long ends the attempt, which is retried with
// the back-off; the attempt's own deadline stays the ceiling.
constexpr base::Duration kStallLimit = 1min;
constexpr base::Duration kIdleWait = 1s;
constexpr base::Duration kCleanUpEvery = 1h;
// Tries at noting a sent job (see kFinished) before it leaves the queue without its note: its
// attach is done, and a note that cannot be written must not hold its document's later jobs.
constexpr int kNoteTries = 3;

// The wait after a job's nth failed attempt: 2 s doubling to 256 s.
base::Duration backoff(std::int64_t failures) {
  return std::chrono::seconds(std::int64_t{1} << std::clamp<std::int64_t>(failures, 1, 8));
}

std::string goQuote(std::string_view s) { return base::Marshal(base::Json(std::string(s))); }

bool isJobName(std::string_view n) { return !n.empty() && n.front() != '.'; }

base::Error jobError(const std::string& id, const base::Error& cause) {
  return base::Error::Wrap("job " + id + ": ", cause);
}

int statusOf(const base::Error& e) {
  const auto* http = e.As<session::HTTPError>();
  return http ? http->StatusCode : 0;
}

// A record that cannot be read for a reason in the record itself, which no retry mends (missing,
// too large, not a file, not permitted); other failures (I/O errors, no memory or descriptors
// left) are the system's and are retried.
bool lastingReadFailure(const base::Error& e) {
  auto c = e.Code();
  for (auto lasting : {std::errc::no_such_file_or_directory, std::errc::file_too_large, std::errc::is_a_directory,
                       std::errc::invalid_argument, std::errc::not_a_directory, std::errc::too_many_symbolic_link_levels,
                       std::errc::permission_denied, std::errc::operation_not_permitted,
                       std::errc::filename_too_long}) {
    if (c == lasting) return true;
  }
  return false;
}

std::string errorType(const base::Error& e) {
  if (e.As<session::HTTPError>()) return "session.HTTPError";
  if (e.Is(base::Canceled()) || e.Is(base::DeadlineExceeded())) return "context";
  return "error";
}

// Tells when a transfer has moved no bytes for a while. libcurl asks for the body piece by piece
// as the connection takes it, so when the server stops reading, or holds its answer once it has
// the whole body, no piece is asked for and Moved is not called.
class StallWatch {
 public:
  StallWatch(base::Clock& clock, base::Duration limit, std::function<void()> on_stall)
      : state_(std::make_shared<State>(clock, limit, std::move(on_stall))) {
    std::lock_guard lock(state_->mu);
    state_->last = clock.Monotonic();
    arm(state_, limit);
  }
  ~StallWatch() {
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      timer = std::move(state_->timer);  // the timer's function holds the state: no cycle left
    }
    if (timer) timer->Stop();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Called as bytes move.
  void Moved() {
    std::lock_guard lock(state_->mu);
    state_->last = state_->clock.Monotonic();
  }
  bool Stalled() const {
    std::lock_guard lock(state_->mu);
    return state_->stalled;
  }

 private:
  // Shared with the timer, which may run after the watch is gone (a real timer already firing).
  struct State {
    State(base::Clock& c, base::Duration l, std::function<void()> f) : clock(c), limit(l), on_stall(std::move(f)) {}
    base::Clock& clock;
    const base::Duration limit;
    const std::function<void()> on_stall;
    mutable std::mutex mu;
    base::MonoTime last;                 // guarded by mu; when bytes last moved
    bool stalled = false;                // guarded by mu
    bool stopped = false;                // guarded by mu
    std::shared_ptr<base::Timer> timer;  // guarded by mu
  };
  // Checks again after `after`; called with state->mu held.
  static void arm(const std::shared_ptr<State>& state, base::Duration after) {
    state->timer = state->clock.AfterFunc(after, [state] {
      {
        std::lock_guard lock(state->mu);
        if (state->stopped) return;
        auto idle = state->clock.Monotonic() - state->last;
        if (idle < state->limit) return arm(state, state->limit - idle);
        state->stalled = true;
      }
      state->on_stall();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

base::Result<void> Queue::save(const std::string& id, const Job& job) {
  auto r = base::WriteFileAtomicVia(root_ / id / "job.json", root_ / id / "job.tmp", MarshalJob(job), 0600, fs_);
  if (r) checkpoint("state " + job.State);
  return r;
}

void Queue::cleanUpAside() {
  auto now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (cleaned_up_ && now - *cleaned_up_ < kCleanUpEvery) return;
    cleaned_up_ = now;
  }
  sweepDeadStaging();
  notes_->Prune(now);
  for (std::string_view area : {kRejected, kQuarantine}) {
    fs::path dir = root_ / area;
    auto names = fs_.List(dir);
    if (!names) continue;  // nothing was ever moved aside
    bool removed = false;
    for (const auto& name : *names) {
      // The note's time says when the job was moved aside; a job without a readable note is
      // kept, as its age is unknown.
      auto note = fs_.ReadFile(dir / name / "error.json", kMaxRecordRead);
      if (!note) continue;
      auto parsed = base::ParseJson(*note);
      if (!parsed) continue;
      std::string time;
      if (const auto* t = base::Member(*parsed, "time"); t && t->is_string()) time = t->get<std::string>();
      auto when = ParseTime(time);
      if (!when || !*when || now - **when < kKeepAside) continue;
      if (auto r = base::RemoveAll(dir / name, fs_); !r) {
        log::Default().Warn("upload clean-up failed", {{"queue", root_.string()}, {"error", r.error()}});
        continue;
      }
      debuglog::Event("upload removed", "job", name, "area", area);
      removed = true;
    }
    if (removed) (void)fs_.SyncDir(dir);
  }
}

bool Queue::waitForWork(const base::Context& ctx, base::Duration d) {
  // The timer and the context's callback may outlive this call (a real timer already running), so
  // they share the flag by ownership rather than by reference.
  struct Shared {
    bool timed_out = false;
  };
  auto shared = std::make_shared<Shared>();
  auto timer = clock_.AfterFunc(d, [this, shared] {
    std::lock_guard lock(mu_);
    shared->timed_out = true;
    woken_.notify_all();
  });
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    woken_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    woken_.wait(lock, [&] { return wake_ || shared->timed_out || ctx.Done(); });
    wake_ = false;
  }
  timer->Stop();
  return !ctx.Done();
}

void Queue::Run(const base::Context& ctx) {
  debuglog::Event("upload worker started");
  // An outage is reported once, at its first failed step, and its end once, when a job gets
  // through again: failures of other jobs, or the same failure again, meanwhile only reach the
  // recent events.
  bool failing = false;
  std::string last;  // the last failure recorded
  while (!ctx.Done()) {
    auto r = step(ctx);
    if (r.err && !ctx.Done()) {
      if (r.err->Message() != last) {
        debuglog::Event("upload worker waiting", "error_type", errorType(*r.err));
        last = r.err->Message();
      }
      if (!failing) {
        log::Default().Warn("background upload retained for retry", {{"queue", root_.string()}, {"error", *r.err}});
        failing = true;
      }
    }
    if (r.finished && failing) {
      log::Default().Notice("background uploads resumed", {{"queue", root_.string()}});
      failing = false;
    }
    if (r.progress && !r.err) {
      last.clear();
      continue;
    }
    if (!waitForWork(ctx, kIdleWait)) break;
  }
  debuglog::Event("upload worker stopped");
}

base::Result<bool> Queue::Step(const base::Context& ctx) {
  auto r = step(ctx);
  if (r.err) return base::Fail(*r.err);
  return r.progress;
}

Queue::Entry Queue::entryOf(const Job& job) {
  return Entry{job.Document, job.State == kDone, job.NextAttempt, job.Attempts};
}

base::Result<Job> Queue::load(const std::string& id, bool& lasting) {
  lasting = false;
  auto text = fs_.ReadFile(root_ / id / "job.json", kMaxRecordRead);
  if (!text) {
    lasting = lastingReadFailure(text.error());
    return base::Fail(text.error());
  }
  auto job = ParseJob(*text);
  if (job && job->State != kPending && job->State != kUploaded && job->State != kFinalizing && job->State != kDone) {
    job = base::Fail("unknown job state " + goQuote(job->State));
  }
  lasting = !job;
  return job;
}

Queue::StepResult Queue::step(const base::Context& ctx) {
  std::unique_lock stepping(step_mu_, std::try_to_lock);
  if (!stepping) return {};
  auto lock = tryLock(root_ / kWorkerLock);
  if (!lock) {
    if (lock.error().Is(LockHeld())) return {};
    return {false, lock.error()};
  }
  cleanUpAside();
  auto names = fs_.List(root_);
  if (!names) return {false, names.error()};
  std::sort(names->begin(), names->end());
  // Jobs gone since the last step: finished, moved aside, or removed by hand.
  std::erase_if(jobs_, [&](const auto& job) { return !std::binary_search(names->begin(), names->end(), job.first); });

  auto due = [&](const Entry& e) { return e.done || !e.next || clock_.Now() >= *e.next; };
  // Documents with a job that is not yet due: their later jobs wait, so one document's uploads
  // keep their order; other documents go ahead.
  std::set<std::int64_t> waiting;
  for (const auto& name : *names) {
    if (name.starts_with(kDonePrefix)) {
      auto r = base::RemoveAll(root_ / name, fs_);
      if (r) r = fs_.SyncDir(root_);
      return {true, r ? std::nullopt : std::optional(r.error())};
    }
    if (!isJobName(name)) continue;
    // A job is read when first seen and again when it is due, for its current record; in
    // between the worker goes by what it knows.
    std::optional<Job> job;
    auto read = [&]() -> std::optional<StepResult> {
      bool lasting = false;
      auto r = load(name, lasting);
      if (!r && lasting) return moveAside(name, kQuarantine, jobError(name, r.error()));
      if (!r) return StepResult{false, r.error()};
      job = std::move(*r);
      return std::nullopt;
    };
    auto known = jobs_.find(name);
    if (known == jobs_.end()) {
      auto info = fs_.Stat(root_ / name);
      if (!info) return {false, info.error()};
      if (!info->directory) continue;
      if (auto failed = read()) return *failed;
      known = jobs_.emplace(name, entryOf(*job)).first;
    }
    Entry& entry = known->second;
    if (waiting.contains(entry.document)) continue;
    if (due(entry) && !job) {
      if (auto failed = read()) return *failed;
      // Failures whose record could not be written still count, and so do those of finishing.
      job->Attempts = std::max(job->Attempts, entry.attempts);
      const int finishFailures = entry.finishFailures;
      entry = entryOf(*job);
      entry.finishFailures = finishFailures;
    }
    if (!due(entry)) {
      waiting.insert(entry.document);
      continue;
    }
    return handle(ctx, name, *job, entry);
  }
  return {};
}

Queue::StepResult Queue::handle(const base::Context& ctx, const std::string& name, Job& job, Entry& entry) {
  base::Result<void> outcome;
  bool rejected = false;
  if (job.State == kFinalizing) {
    debuglog::Event("upload verifying", "job", name, "document", job.Document, "attempt", job.Attempts + 1);
    outcome = verify(ctx, job);
    if (outcome && job.State == kPending) {
      log::Default().Warn("background upload not attached; uploading again", {{"job", name}, {"document", job.Document}});
      outcome = save(name, job);
      if (outcome) {
        entry = entryOf(job);
        return {true, std::nullopt};
      }
    }
  } else if (job.State != kDone) {
    debuglog::Event("upload attempt", "job", name, "document", job.Document, "attempt", job.Attempts + 1, "state",
                    job.State);
    outcome = upload(ctx, name, job, rejected);
  }

  if (!outcome && !rejected) {
    ++job.Attempts;
    auto next = clock_.Now() + backoff(job.Attempts);
    if (!job.NextAttempt || *job.NextAttempt < next) job.NextAttempt = next;
    debuglog::Event("upload retained", "job", name, "document", job.Document, "state", job.State, "attempt",
                    job.Attempts, "next_attempt", FormatTime(job.NextAttempt), "error_type", errorType(outcome.error()));
    // Kept whether or not the record can be written: a failed write is a failure like any other
    // and waits out its back-off rather than starting the job over at once.
    entry = entryOf(job);
    auto err = jobError(name, outcome.error());
    if (auto w = save(name, job); !w) err = base::Error::Wrap(err.Message() + "\n", w.error());
    return {false, err};
  }
  return finish(name, job, entry, rejected ? std::optional(outcome.error()) : std::nullopt);
}

// A rejected job may hold the only copy of the user's file, so it is kept aside rather than
// deleted; a finished one leaves a note (see kFinished) and goes through ".done-" so that its hook
// never runs twice.
Queue::StepResult Queue::finish(const std::string& id, Job& job, Entry& entry, std::optional<base::Error> rejection) {
  if (rejection) {
    log::Default().Error(
        "background upload dropped",
        {{"queue", root_.string()},
         {"error", base::Error::Wrap("job " + id + " document " + std::to_string(job.Document) + ": ", *rejection)}});
    auto r = moveAside(id, kRejected, *rejection);
    if (r.err) return r;
  } else {
    // The job waits its back-off like any failure, holding back only its own document.
    auto failed = [&](const base::Error& e) -> StepResult {
      ++entry.finishFailures;
      entry.done = false;
      entry.next = clock_.Now() + backoff(entry.finishFailures);
      return {false, jobError(id, e)};
    };
    if (auto r = notes_->Note(id, job, clock_.Now()); !r) {
      if (entry.finishFailures + 1 < kNoteTries) return failed(r.error());
      log::Default().Warn("sent upload left without its note",
                          {{"queue", root_.string()}, {"job", id}, {"error", r.error()}});
    }
    fs::path done = root_ / (std::string(kDonePrefix) + id);
    if (auto r = fs_.Rename(root_ / id, done); !r) return failed(r.error());
    if (auto r = fs_.SyncDir(root_); !r) return failed(r.error());
    checkpoint("done rename");
  }
  debuglog::Event("upload completed", "job", id, "document", job.Document, "rejected", rejection.has_value());
  if (OnDone) OnDone(Done{id, job.Meta, job.Result, rejection});
  checkpoint("completed");
  if (rejection) return {true, std::nullopt, true};
  auto r = base::RemoveAll(root_ / (std::string(kDonePrefix) + id), fs_);
  if (r) r = fs_.SyncDir(root_);
  return {true, r ? std::nullopt : std::optional(r.error()), true};
}

// Moves a job into an area of the queue that the worker does not look at, with a note of why.
// Kept until removed by hand or by the clean-up of old entries.
Queue::StepResult Queue::moveAside(const std::string& id, std::string_view area, const base::Error& why) {
  fs::path dir = root_ / area;
  if (auto r = base::MakeDirs(dir, 0700, fs_); !r) return {false, r.error()};
  base::OrderedJson note = {{"error", why.Message()}, {"time", FormatTime(clock_.Now())}};
  if (auto r = base::WriteFileAtomicVia(root_ / id / "error.json", root_ / id / "error.tmp", base::Marshal(note, 2),
                                        0600, fs_);
      !r) {
    return {false, r.error()};
  }
  if (auto r = fs_.Rename(root_ / id, dir / id); !r) return {false, r.error()};
  if (auto r = fs_.SyncDir(root_); !r) return {false, r.error()};
  if (auto r = fs_.SyncDir(dir); !r) return {false, r.error()};
  if (area == kQuarantine) {
    log::Default().Error("upload job quarantined", {{"queue", root_.string()}, {"job", id}, {"error", why}});
  }
  return {true, std::nullopt};
}

base::Result<void> Queue::upload(const base::Context& ctx, const std::string& id, Job& job, bool& rejected) {
  if (job.State != kPending && job.State != kUploaded) return base::Fail("invalid upload state " + goQuote(job.State));
  auto [actx, cancel] = base::WithTimeout(ctx, clock_, kAttemptBudget);

  if (job.State == kPending) {
    // Nothing is fetched or sent unless the outcome can be recorded: with the disk full, every
    // try would send the whole payload for nothing.
    if (auto r = save(id, job); !r) return r;
    base::OrderedJson request = {{"content_type", job.ContentType}};
    base::Json answer;
    if (auto r = session_.CallWithTimeout(actx, "POST", "files", &request, &answer, kAddressTimeout); !r) return r;
    std::string url, path;
    if (const auto* u = base::Member(answer, "url"); u && u->is_string()) url = u->get<std::string>();
    if (const auto* p = base::Member(answer, "path"); p && p->is_string()) path = p->get<std::string>();
    if (path.empty()) return base::Fail("upload API returned an empty storage path");
    checkpoint("storage address");
    if (auto r = put(actx, id, url, job.ContentType); !r) return r;
    checkpoint("stored");
    job.Path = path;
    job.State = kUploaded;
    debuglog::Event("upload storage completed", "job", id, "document", job.Document);
    if (auto r = save(id, job); !r) return r;
  }
  if (job.Path.empty()) return base::Fail("missing uploaded storage path");
  if (auto e = actx.Err()) return base::Fail(*e);

  job.NextAttempt = clock_.Now() + kVerifyAfter;
  job.State = kFinalizing;
  debuglog::Event("upload attaching", "job", id, "document", job.Document, "replace", job.Replace, "pages", job.Pages);
  // From here on the record says an attach may be under way: a crash leads to a verification,
  // never to a second attach.
  if (auto r = save(id, job); !r) return r;
  if (auto e = actx.Err()) {
    job.State = kUploaded;
    job.NextAttempt.reset();
    return base::Fail(*e);
  }

  base::OrderedJson body = base::OrderedJson::object();
  body["name"] = job.Name;
  body["content_type"] = job.ContentType;
  body["document"] = job.Document;
  body["scanner"] = job.Scanner.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(job.Scanner);
  body["path"] = job.Path;
  body["pages"] = job.Pages;
  body["replace"] = job.Replace;
  if (!job.Barcodes.empty()) body["barcodes"] = job.Barcodes;
  if (!job.BarcodeMiss.empty()) body["barcode_miss"] = job.BarcodeMiss;
  auto r = attach(actx, body);
  if (r) {
    job.State = kDone;
    job.Result = std::move(*r);
    return save(id, job);
  }
  int status = statusOf(r.error());
  if (status == 401 || status == 403 || status == 429) {
    job.State = kUploaded;
    job.NextAttempt.reset();
    return base::Fail(r.error());
  }
  if (status >= 400 && status <= 499 && status != 408) {
    rejected = true;
    return base::Fail(base::Error::WrapAs("upload rejected: " + r.error().Message(), r.error()));
  }
  return base::Wrap("attachment outcome unknown; verifying after 15m0s: ", r.error());
}

// The attach call. The answer is kept as the server wrote it (its first JSON value, members in
// their order), in the compact form a reloaded record gives too, so the hook sees the same text
// whether the job finishes now or after a restart.
base::Result<std::string> Queue::attach(const base::Context& ctx, const base::OrderedJson& body) {
  auto text = session_.CallText(ctx, "POST", "files", &body, kAttachTimeout);
  if (!text) return base::Fail(text.error());
  if (auto checked = base::ParseJsonPrefix(*text); !checked) {
    return base::Wrap("decode answer of files: ", checked.error());
  }
  // The value already passed the checked parser (depth, UTF-8); reading it once more as a stream
  // keeps the members' order and stops after the first value as that parser did.
  try {
    std::istringstream in(*text);
    base::OrderedJson ordered;
    in >> ordered;
    return base::Marshal(ordered);
  } catch (const std::exception& e) {
    return base::Fail(std::string("decode answer of files: ") + e.what());
  }
}

base::Result<void> Queue::verify(const base::Context& ctx, Job& job) {
  auto r = session_.CallWithTimeout(ctx, "GET", "files/path?path=" + base::QueryEscape(job.Path), nullptr, nullptr,
                                    kVerifyTimeout);
  if (r) {
    job.State = kDone;
    job.Result.clear();
    return {};
  }
  if (statusOf(r.error()) == 404) {
    job.State = kPending;
    job.Path.clear();
    return {};
  }
  return r;
}

base::Result<void> Queue::put(const base::Context& ctx, const std::string& id, const std::string& url,
                              const std::string& content_type) {
  auto start = clock_.Monotonic();
  int status = 0;
  auto result = [&]() -> base::Result<void> {
    auto parsed = base::ParseURL(url);
    std::string host;
    if (parsed) {
      host = parsed->Hostname();
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
    if (!parsed || host.empty() || parsed->userinfo ||
        !(parsed->scheme == "https" || (parsed->scheme == "http" && loopback))) {
      return base::Fail("upload API returned an invalid storage URL");
    }
    // Read while it is sent: a payload of hundreds of megabytes never sits in memory.
    auto payload = session::FileBody(root_ / id / kPayload);
    if (!payload) return base::Fail(payload.error());
    session::HTTPRequest request;
    request.Method = "PUT";
    request.URL = url;
    request.BodyReader = std::move(*payload);
    request.MaxBody = 4096;
    debuglog::Event("storage send", "job", id, "method", "PUT", "bytes", request.BodyReader.Size, "content_type",
                    content_type);
    request.Headers.emplace_back("Content-Type", content_type);
    if (host.ends_with(".blob.core.windows.net")) request.Headers.emplace_back("x-ms-blob-type", "BlockBlob");
    auto [transfer, stop] = base::WithCancel(ctx);
    StallWatch watch(clock_, kStallLimit, stop);
    auto read = std::move(request.BodyReader.Read);
    request.BodyReader.Read = [&watch, read = std::move(read)](std::uint64_t offset, char* buf, std::size_t n) {
      auto r = read(offset, buf, n);
      if (r && *r > 0) watch.Moved();
      return r;
    };
    session::HTTPClient client(kTransferTimeout, clock_);
    auto answer = client.Do(transfer, request);
    if (!answer) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      if (watch.Stalled()) return base::Fail("storage upload stalled: no bytes moved for 1m0s; queued file retained");
      return base::Fail("storage upload failed; queued file retained");
    }
    status = answer->StatusCode;
    if (status < 200 || status > 299) return base::Fail("storage upload: HTTP " + std::to_string(status));
    return {};
  }();
  debuglog::Event("storage receive", "job", id, "status", status, "success", result.has_value(), "elapsed_ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Since(start)).count());
  return result;
}

}  // namespace sablekit::uploads
