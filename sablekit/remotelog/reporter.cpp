#include <unistd.h>

#include <algorithm>

#include "sablekit/base/json.h"
#include "sablekit/base/url.h"
#include "sablekit/log/text.h"
#include "sablekit/remotelog/remotelog.h"

namespace sablekit::remotelog {

namespace {

// The answer of a server whose batch endpoint is missing: its lines then go one by one.
const base::Error& batchUnavailable() {
  static const base::Error e("batch log endpoint unavailable");
  return e;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

constexpr std::size_t kMaxAnswer = 4096;  // of a log endpoint's answer; it is only discarded

}  // namespace

class Reporter::RemoteHandler final : public log::Handler {
 public:
  RemoteHandler(std::shared_ptr<Reporter> reporter, std::shared_ptr<const log::Handler> local, log::TextFormat format)
      : reporter_(std::move(reporter)), local_(std::move(local)), format_(std::move(format)) {}

  bool Enabled(log::Level level) const override {
    return level >= log::LevelNotice || !local_ || local_->Enabled(level);
  }

  base::Result<void> Handle(const log::Record& record) const override {
    if (record.level >= log::LevelWarn) {
      std::function<void(log::Level, const std::string&)> hook;
      std::string org;
      {
        std::lock_guard lock(reporter_->mu_);
        hook = reporter_->onRecord_;
        org = reporter_->org_;
      }
      if (hook) hook(record.level, org);
    }
    // The server's copy keeps its own time and the plain level names ("INFO+2" for NOTICE).
    if (record.level >= log::LevelNotice) reporter_->enqueue(record.level, trimSpace(format_.Format(record)));
    if (!local_ || !local_->Enabled(record.level)) return {};
    return local_->Handle(record);
  }

  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    auto format = format_.WithAttrs(attrs);
    return std::make_shared<RemoteHandler>(reporter_, local_ ? local_->WithAttrs(std::move(attrs)) : nullptr,
                                           std::move(format));
  }

  std::shared_ptr<const log::Handler> WithGroup(std::string name) const override {
    auto format = format_.WithGroup(name);
    return std::make_shared<RemoteHandler>(reporter_, local_ ? local_->WithGroup(std::move(name)) : nullptr,
                                           std::move(format));
  }

 private:
  std::shared_ptr<Reporter> reporter_;
  std::shared_ptr<const log::Handler> local_;  // may be null
  log::TextFormat format_;                     // the remote text form, with this handler's additions
};

std::shared_ptr<Reporter> Reporter::New(ReporterOptions options) {
  std::shared_ptr<Reporter> r(new Reporter(std::move(options)));
  r->sender_ = std::jthread([p = r.get()] { p->run(); });
  return r;
}

Reporter::Reporter(ReporterOptions options)
    : product_(std::move(options.product)),
      version_(std::move(options.version)),
      userAgent_(UserAgent(product_, version_)),
      local_(std::move(options.local)),
      clock_(options.clock ? *options.clock : base::RealClock()),
      http_(options.http),
      stop_(base::WithCancel(base::Context::Background())) {
  if (!http_) {
    ownHTTP_.emplace(kSendTimeout, clock_);
    http_ = &*ownHTTP_;
  }
}

Reporter::~Reporter() {
  // A forked child has no sender thread: there is nothing to drain or join there.
  if (::getpid() != owner_) {
    sender_.detach();
    return;
  }
  Close();
  if (sender_.joinable()) sender_.join();
}

void Reporter::SetIdentity(std::string identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

void Reporter::SetBreadcrumbs(std::function<std::vector<std::string>(int)> source) {
  std::lock_guard lock(mu_);
  breadcrumbs_ = std::move(source);
}

void Reporter::SetOnRecord(std::function<void(log::Level, const std::string&)> hook) {
  std::lock_guard lock(mu_);
  onRecord_ = std::move(hook);
}

std::pair<std::string, std::string> Reporter::Destination() const {
  std::lock_guard lock(mu_);
  return {base_, token_};
}

std::string Reporter::Org() const {
  std::lock_guard lock(mu_);
  return org_;
}

std::shared_ptr<const log::Handler> Reporter::Handler(std::shared_ptr<const log::Handler> local) {
  return std::make_shared<RemoteHandler>(shared_from_this(), std::move(local),
                                         log::TextFormat({.level = log::LevelDebug}));
}

base::Result<void> Reporter::Configure(const session::Session& session) {
  if (auto r = session.Validate(); !r) return r;
  std::lock_guard lock(mu_);
  base_ = session::Origin(session.BaseURL);
  org_ = session.OrgID;
  token_ = session.Token;
  std::vector<Pending> held;
  held.swap(pending_);
  if (closed_) return {};
  for (auto& p : held) queueLocked(p.level, std::move(p.text));
  changed_.notify_all();
  return {};
}

std::string Reporter::withBreadcrumbsLocked(std::string text) const {
  if (!breadcrumbs_) return text;
  auto lines = breadcrumbs_(kBreadcrumbLines);
  if (lines.empty()) return text;
  text += "\nrecent:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text;
}

void Reporter::enqueue(log::Level level, std::string text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (base_.empty()) {
    if (level < log::LevelNotice || pending_.size() >= kPendingLimit) return;
    // An error keeps the recent lines of when it happened, not of the sign-in.
    if (level >= log::LevelError) text = withBreadcrumbsLocked(std::move(text));
    pending_.push_back({level, std::move(text)});
    return;
  }
  queueLocked(level, std::move(text));
  changed_.notify_all();
}

void Reporter::queueLocked(log::Level level, std::string text) {
  if (level >= log::LevelError && text.find("\nrecent:") == std::string::npos) {
    text = withBreadcrumbsLocked(std::move(text));
  }
  text = Redact(text, token_);
  if (text.size() > kMaxText) {
    text.resize(kMaxText);
    text += " [truncated]";
  }
  if (queue_.size() >= kQueueLimit) return;
  std::string tag = org_;
  if (!identity_.empty()) tag += " " + identity_;
  queue_.push_back(Entry{
      .base = base_,
      .kind = std::string(LevelWord(level)),
      .line = product_ + " v" + version_ + "[" + tag + "] - " + text,
  });
}

void Reporter::Close() {
  if (::getpid() != owner_) return;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      changed_.notify_all();
    }
  }
  auto timer = clock_.AfterFunc(kCloseBudget, stop_.second);
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return senderDone_; });
  }
  timer->Stop();
  stop_.second();
}

void Reporter::run() {
  const base::Context& stop = stop_.first;
  auto wake = [this] {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  };
  auto onStop = stop.OnDone(wake);
  for (;;) {
    std::vector<Entry> batch;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stop.Done() || !queue_.empty() || closed_; });
      // Once closed the queue still drains; the stop signal ends it at once.
      if (stop.Done() || queue_.empty()) break;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    auto [due, endBatch] = base::WithTimeout(stop, clock_, kBatchWait);
    {
      auto onDue = due.OnDone(wake);
      std::unique_lock lock(mu_);
      while (batch.size() < kBatchLines) {
        changed_.wait(lock, [&] { return due.Done() || !queue_.empty() || closed_; });
        // Lines already waiting join the batch even when its time is up; only the stop cuts it short.
        if (stop.Done() || queue_.empty()) break;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    endBatch();
    auto delivered = deliver(batch);
    if (!delivered && !stop.Done() && local_) {
      local_->Warn("remote log delivery failed", {{"error", delivered.error()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    senderDone_ = true;
  }
  changed_.notify_all();
}

base::Result<void> Reporter::deliver(const std::vector<Entry>& batch) {
  // Lines for each server, in the order of each server's first line.
  std::vector<std::pair<std::string, std::vector<const Entry*>>> groups;
  for (const auto& e : batch) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e.base; });
    if (it == groups.end()) it = groups.insert(groups.end(), {e.base, {}});
    it->second.push_back(&e);
  }
  std::optional<base::Error> first;
  for (const auto& [origin, lines] : groups) {
    bool legacy;
    {
      std::lock_guard lock(mu_);
      legacy = legacy_.contains(origin);
    }
    if (!legacy) {
      auto sent = sendBatch(origin, lines);
      if (sent) continue;
      if (!sent.error().Is(batchUnavailable())) {
        if (!first) first = sent.error();
        continue;
      }
      std::lock_guard lock(mu_);
      legacy_.insert(origin);
    }
    for (const Entry* e : lines) {
      auto sent = send(origin, *e);
      if (!sent && !first) first = sent.error();
    }
  }
  if (first) return base::Fail(*first);
  return {};
}

namespace {

base::Result<int> post(const session::HTTPClient& http, const base::Context& ctx, session::HTTPRequest request) {
  if (!base::ParseURL(request.URL)) return base::Fail("invalid log request");
  request.MaxBody = kMaxAnswer;
  auto answer = http.Do(ctx, request);
  if (!answer) return base::Wrap("log endpoint unavailable: ", answer.error());
  return answer->StatusCode;
}

base::Result<void> checkStatus(int status) {
  if (status < 200 || status > 299) return base::Fail("log endpoint returned HTTP " + std::to_string(status));
  return {};
}

}  // namespace

base::Result<void> Reporter::sendBatch(const std::string& origin, const std::vector<const Entry*>& lines) {
  base::OrderedJson logs = base::OrderedJson::array();
  for (const Entry* e : lines) {
    base::OrderedJson line;
    line["level"] = e->kind;
    line["msg"] = e->line;
    logs.push_back(std::move(line));
  }
  base::OrderedJson body;
  body["logs"] = std::move(logs);
  auto status = post(*http_, stop_.first,
                     {.Method = "POST",
                      .URL = origin + "/api/agent/logs",
                      .Headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent_}},
                      .Body = base::Marshal(body)});
  if (!status) return base::Fail(status.error());
  if (*status == 404 || *status == 405) return base::Fail(batchUnavailable());
  return checkStatus(*status);
}

base::Result<void> Reporter::send(const std::string& origin, const Entry& entry) {
  auto status = post(*http_, stop_.first,
                     {.Method = "POST",
                      .URL = origin + "/api/agent/log/" + entry.kind,
                      .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", userAgent_}},
                      .Body = "msg=" + base::QueryEscape(entry.line)});
  if (!status) return base::Fail(status.error());
  return checkStatus(*status);
}

}  // namespace sablekit::remotelog
