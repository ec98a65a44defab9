#include "src/watch/watcher.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "sablekit/base/files.h"
#include "src/watch/shortcut.h"

namespace quillpost::watch {

namespace log = sablekit::log;
using sablekit::session::Session;

namespace {

// Folders deeper than this are not entered; links to folders are never followed, so only a
// pathological tree gets here.
constexpr int kMaxDepth = 128;

bool sameSession(const Session& a, const Session& b) {
  return a.BaseURL == b.BaseURL && a.Token == b.Token && a.OrgID == b.OrgID && a.UserAgent == b.UserAgent;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

base::Error MakeFileError(std::string msg) {
  auto detail = std::make_shared<FileError>(msg);
  return base::Error(std::move(msg), std::move(detail));
}

base::Duration RetryWait(std::int64_t attempt) {
  if (attempt >= 12) return std::chrono::hours(1);
  if (attempt < 0) attempt = 0;
  return std::chrono::seconds(std::int64_t{1} << attempt);
}

Watcher::Watcher(base::Clock& clock) : clock_(clock) {}

log::Logger Watcher::logger() const { return Log ? *Log : log::Default(); }

void Watcher::SetConfig(std::string_view text) {
  auto configs = ParseConfigs(text);
  {
    std::lock_guard lock(mu_);
    configs_ = std::move(configs);
  }
  Trigger();
}

void Watcher::Trigger() {
  std::lock_guard lock(signal_->mu);
  signal_->wake = true;
  signal_->cv.notify_all();
}

void Watcher::Run(const base::Context& ctx) {
  loadState();
  const base::Duration interval = Interval > base::Duration::zero() ? Interval : kDefaultInterval;
  while (!ctx.Done()) {
    {
      // A wake-up that came before this pass is answered by it.
      std::lock_guard lock(signal_->mu);
      signal_->wake = false;
      signal_->due = false;
    }
    Pass(ctx);

    auto s = signal_;
    auto timer = clock_.AfterFunc(interval, [s] {
      std::lock_guard lock(s->mu);
      s->due = true;
      s->cv.notify_all();
    });
    auto reg = ctx.OnDone([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->wake || s->due || ctx.Done(); });
    }
    timer->Stop();
  }
}

void Watcher::loadState() {
  if (StateFile.empty()) return;
  auto text = base::ReadFile(StateFile);
  if (!text) return;
  auto done = DecodeState(*text);
  if (!done) {
    logger().Warn("watch state file unreadable; starting empty", {{"file", StateFile}, {"error", done.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  done_ = std::move(*done);
}

void Watcher::Pass(const base::Context& ctx) {
  if (!Session || !Queue) return;
  auto session = Session();
  if (!session) return;
  if (!Queue()) return;

  std::vector<Config> configs;
  std::shared_ptr<vtm::Client> client;
  {
    std::lock_guard lock(mu_);
    configs = configs_;
    if (!client_ || !sameSession(client_->S, *session)) client_ = std::make_shared<vtm::Client>(*session);
    client = client_;
  }

  std::map<std::string, Stamp> observed;
  for (const auto& cfg : configs) {
    if (cfg.Path.empty()) continue;
    std::unique_ptr<re2::RE2> filter;
    if (!cfg.Filter.empty()) {
      filter = std::make_unique<re2::RE2>(cfg.Filter, re2::RE2::Quiet);
      if (!filter->ok()) {
        logger().Warn("watch folder filter is not a valid pattern", {{"folder", cfg.Path}, {"error", filter->error()}});
        continue;
      }
    }
    struct stat st {};
    if (::lstat(cfg.Path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(ctx, cfg, cfg.Path, filter.get(), observed, client, 0);
    } else {
      consider(ctx, cfg, cfg.Path, filter.get(), observed, client);
    }
  }

  std::lock_guard lock(mu_);
  seen_ = std::move(observed);
}

void Watcher::walk(const base::Context& ctx, const Config& cfg, const std::string& dir, const re2::RE2* filter,
                   std::map<std::string, Stamp>& observed, const std::shared_ptr<vtm::Client>& client, int depth) {
  if (depth > kMaxDepth) return;
  auto names = base::DefaultFileSystem().List(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (ctx.Done()) return;
    auto path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(ctx, cfg, path, filter, observed, client, depth + 1);
    } else {
      consider(ctx, cfg, path, filter, observed, client);
    }
  }
}

void Watcher::consider(const base::Context& ctx, const Config& cfg, const std::string& path, const re2::RE2* filter,
                       std::map<std::string, Stamp>& observed, const std::shared_ptr<vtm::Client>& client) {
  if (ctx.Done()) return;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.starts_with(".")) return;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && lower(name.substr(dot)) == ".url") return;
  if (filter && !re2::RE2::PartialMatch(path, *filter)) return;

  // Regular files only (links to them included): a FIFO or a device is never read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto stamp = StampOf(path);
  if (!stamp) return;
  observed[path] = *stamp;

  {
    std::lock_guard lock(mu_);
    auto prev = seen_.find(path);
    if (prev == seen_.end() || prev->second != *stamp) return;
    auto done = done_.find(path);
    if (done != done_.end() && done->second == *stamp) return;
  }
  if (clock_.Now() - stamp->Mod < kSettleTime) return;
  process(ctx, cfg, path, *stamp, client);
}

void Watcher::process(const base::Context& ctx, const Config& cfg, const std::string& path, const Stamp& stamp,
                      const std::shared_ptr<vtm::Client>& client) {
  std::int64_t attempt = 1;
  std::int64_t target = 0;
  bool dropOld = false;
  const auto shortcut = ShortcutPath(path);
  if (exists(shortcut)) {
    auto link = ReadLinkState(shortcut);
    if (cfg.AppendSameFile) {
      // Only a document shortcut names a document to append to; anything else holds the file.
      if (link.Doc <= 0) return;
      target = link.Doc;
    } else if (link.Msg.empty()) {
      return;
    } else {
      if (link.Attempts >= cfg.AttemptLimit()) return;
      if (!link.Mod || clock_.Now() - *link.Mod < RetryWait(link.Attempts)) return;
      dropOld = true;
      attempt = link.Attempts + 1;
    }
  }

  auto bytes = base::ReadFile(path);
  if (!bytes) return;
  // A file that changed while it was read waits for a later pass: the done record and a delete
  // after the upload must belong to the bytes that were sent.
  if (auto now = StampOf(path); !now || *now != stamp) return;
  // Only now: a file that could not be read keeps its record of earlier failures.
  if (dropOld) ::unlink(shortcut.c_str());

  if (Console) Console("Uploading " + path);

  std::string origin = client->S.BaseURL;
  if (Session) {
    if (auto s = Session()) origin = s->BaseURL;
  }
  auto r = upload(ctx, *client, cfg, path, *bytes, target, origin, stamp);
  if (r) {
    markDone(path, stamp);
    return;
  }
  std::string text;
  if (const auto* fe = r.error().As<FileError>()) {
    text = fe->msg;
  } else {
    text = "Failed to upload: " + path + "\nError: " + r.error().Message();
  }
  failed(ctx, *client, cfg, path, text, attempt, origin);
}

void Watcher::failed(const base::Context& ctx, vtm::Client& client, const Config& cfg, const std::string& path,
                     const std::string& text, std::int64_t attempt, const std::string& origin) {
  logger().Warn("watch folder upload failed", {{"file", path}, {"attempt", attempt}, {"error", text}});
  if (!exists(path)) return;
  const auto shortcut = ShortcutPath(path);
  if (WriteShortcut(shortcut, ErrorAddress(origin, text, attempt))) {
    // Stamped with the watcher's clock, so the retry wait is measured on one clock.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, shortcut.c_str(), times, 0);
  }
  if (cfg.AlertMaxAttempts && attempt >= cfg.AttemptLimit()) {
    std::string body = text;
    if (text.find(path) == std::string::npos) body = "File: " + path + "\n" + text;
    (void)client.EmailAlert(ctx, "Folder Watcher Max Attempts", body);
  }
}

void Watcher::markDone(const std::string& path, const Stamp& stamp) {
  if (!exists(path)) return;
  {
    std::lock_guard lock(mu_);
    done_[path] = stamp;
  }
  saveState();
}

void Watcher::saveState() {
  if (StateFile.empty()) return;
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::erase_if(done_, [](const auto& entry) { return !exists(entry.first); });
    text = EncodeState(done_);
  }
  // Replaced whole: a crash leaves the old list or the new one, never a torn file that would
  // make every finished file look new.
  (void)base::WriteFileAtomic(StateFile, text, 0600);
}

}  // namespace quillpost::watch
