/*
 * Runs the folder watcher's passes: each pass walks every configured folder, records a stamp for
 * each regular file, and uploads a file once its stamp matches the one the previous pass saw and
 * its modification time is old enough. Run loops until the context ends, waking on Trigger or on
 * the interval; both paths signal through the shared Signal. The state log is opened once, through
 * loadState, before the first pass. A failed upload leaves an error shortcut whose attempt count
 * and modification time drive the retry wait. Fields under mu_ are read and replaced by passes and
 * by SetConfig.
 */
#include "src/watch/watcher.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "sablekit/base/files.h"
#include "sablekit/uploads/queued_jobs.h"
#include "src/appicon/appicon.h"
#include "src/watch/shortcut.h"

namespace quillpost::watch {

namespace log = sablekit::log;
using sablekit::session::Session;

namespace {

// Folders deeper than this are not entered; links to folders are never followed, so only a
// pathological tree gets here.
constexpr int kMaxDepth = 128;

// The real path (links resolved), or the path made absolute and tidy when it does not exist.
std::string realOr(const std::string& path) {
  // realpath with a null buffer allocates the result, which must be released with free. It fails
  // for a missing path, so the fallback only tidies the path: "a/../b" with working folder /home/u
  // gives "/home/u/b", without resolving links.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
}

// True when path is folder or lies below it (both real paths).
bool inside(const std::string& folder, const std::string& path) {
  // Every path lies below the root folder. For other folders, the '/' check keeps "/data/inbox2"
  // from counting as inside "/data/inbox". The index is valid because a prefix match that is not
  // an equal string leaves path longer than folder.
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool ownPath(const std::vector<std::string>& own, const std::string& path) {
  return std::any_of(own.begin(), own.end(), [&](const std::string& f) { return inside(f, path); });
}

// Pass builds a new client when any of these four fields changes, and reuses the old one
// otherwise.
bool sameSession(const Session& a, const Session& b) {
  return a.BaseURL == b.BaseURL && a.Token == b.Token && a.OrgID == b.OrgID && a.UserAgent == b.UserAgent;
}

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Avoids a doubled slash when dir is "/".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string lower(std::string s) {
  // The unsigned char cast keeps tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// process looks for this detail and shows msg unwrapped in the error shortcut.
base::Error MakeFileError(std::string msg) {
  auto detail = std::make_shared<FileError>(msg);
  return base::Error(std::move(msg), std::move(detail));
}

base::Duration RetryWait(std::int64_t attempt) {
  // Attempt 0 waits 1s, 3 waits 8s, 11 waits 2048s, and 12 or more waits one hour. Clamping
  // negative attempts to 0 keeps the shift amount from being negative.
  if (attempt >= 12) return std::chrono::hours(1);
  if (attempt < 0) attempt = 0;
  return std::chrono::seconds(std::int64_t{1} << attempt);
}

Watcher::Watcher(base::Clock& clock) : clock_(clock) {}

log::Logger Watcher::logger() const { return Log ? *Log : log::Default(); }

void Watcher::SetConfig(std::string_view text) {
  // The text is parsed before the lock is taken, so mu_ is held only for the swap, and Trigger
  // runs after mu_ is released.
  auto configs = ParseConfigs(text);
  {
    std::lock_guard lock(mu_);
    configs_ = std::move(configs);
  }
  Trigger();
}

void Watcher::Trigger() {
  // wake is set under the signal's mutex, so Run cannot check its predicate and then miss the
  // notify before it waits.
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
      // A Trigger that arrives during Pass sets wake again, so the wait below returns at once and
      // another pass follows.
      signal_->wake = false;
      signal_->due = false;
    }
    Pass(ctx);

    // The callbacks capture their own shared_ptr, so the Signal stays alive for a callback that
    // runs after this iteration ends.
    auto s = signal_;
    auto timer = clock_.AfterFunc(interval, [s] {
      std::lock_guard lock(s->mu);
      s->due = true;
      s->cv.notify_all();
    });
    // Wakes the wait when ctx ends, so the predicate sees ctx.Done() without waiting for the
    // timer.
    auto reg = ctx.OnDone([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->wake || s->due || ctx.Done(); });
    }
    // This matters when the loop is woken early. Any due flag the timer has already set is cleared
    // at the top of the next iteration.
    timer->Stop();
  }
}

void Watcher::loadState() {
  // Run and Pass both call this; whichever comes first opens the state.
  std::call_once(stateLoaded_, [this] { openState(); });
}

void Watcher::openState() {
  // Runs before the state is opened, so iconFile_ is set even when the state file is unreadable.
  useIcon();
  if (auto r = state_.Open(StateFile); !r) {
    logger().Warn("watch state file unreadable; starting empty", {{"file", StateFile}, {"error", r.error()}});
    return;
  }
  // A crash while a file was being queued: the queue's commit decides whether it was.
  std::optional<sablekit::uploads::QueuedJobs> queued;
  // The queue is read lazily, at most once, and only when an entry was left in kQueuing and
  // UploadRoot is set. An entry whose source the queue holds is marked done. Other entries stay in
  // kQueuing, and process later reuses their document.
  for (const auto& [path, entry] : state_.All()) {
    if (entry.phase != Phase::kQueuing || UploadRoot.empty()) continue;
    if (!queued) queued = sablekit::uploads::QueuedJobs::Read(UploadRoot);
    if (queued->HoldsSource(FileSource(path, entry.stamp))) {
      Entry done = entry;
      done.phase = Phase::kDone;
      (void)record(path, done);
    }
  }
}

void Watcher::useIcon() {
  if (StateFile.empty()) return;
  std::error_code ec;
  auto path = std::filesystem::absolute(std::filesystem::path(StateFile).parent_path() / appicon::kFileName, ec);
  // A line break would end the shortcut's line early.
  if (ec || path.string().find_first_of("\r\n") != std::string::npos) return;
  if (auto r = appicon::WriteFile(path); !r) {
    logger().Warn("watch shortcut icon not written", {{"file", path.string()}, {"error", r.error()}});
    return;
  }
  iconFile_ = path.string();
}

void Watcher::Pass(const base::Context& ctx) {
  loadState();
  // Without hooks, without a session, or without a queue, the pass changes nothing, and seen_
  // keeps the stamps of the last full pass.
  if (!Session || !Queue) return;
  auto session = Session();
  if (!session) return;
  if (!Queue()) return;

  std::vector<Config> configs;
  std::shared_ptr<vtm::Client> client;
  {
    std::lock_guard lock(mu_);
    configs = configs_;
    // The shared pointer is copied under the lock, so this pass keeps its client even if a later
    // pass replaces client_.
    if (!client_ || !sameSession(client_->S, *session)) client_ = std::make_shared<vtm::Client>(*session);
    client = client_;
  }

  std::vector<std::string> own;
  std::vector<std::filesystem::path> ownPaths = OwnPaths;
  if (!StateFile.empty()) ownPaths.push_back(std::filesystem::path(StateFile).parent_path());
  for (const auto& f : ownPaths) {
    if (f.empty()) continue;
    // Real paths are used so that comparisons with the walk's real paths hold whatever links lead
    // there.
    own.push_back(realOr(f.string()));
  }

  std::map<std::string, Stamp> observed;
  FolderProblems problems;
  for (const auto& cfg : configs) {
    if (cfg.Path.empty()) continue;
    // An empty problem is recorded for each folder, so reportFolders can log the end of an earlier
    // problem. Two configurations of one path with different filters get separate keys.
    auto& problem = problems[{cfg.Path, cfg.Filter}];
    std::unique_ptr<re2::RE2> filter;
    if (!cfg.Filter.empty()) {
      filter = std::make_unique<re2::RE2>(cfg.Filter, re2::RE2::Quiet);
      if (!filter->ok()) {
        problem = {"watch folder filter is not a valid pattern", filter->error()};
        continue;
      }
    }
    // The folder itself may be a link: it is followed, and its target is what links inside may
    // not leave.
    struct stat st {};
    // stat follows a link, so a configured folder that is a link is checked by its target.
    if (::stat(cfg.Path.c_str(), &st) != 0) {
      const int err = errno;
      problem = {err == ENOENT || err == ENOTDIR ? "watch folder not found" : "watch folder cannot be read",
                 base::Error::FromErrno(err, "stat", cfg.Path).Message()};
      continue;
    }
    std::string root = realOr(cfg.Path);
    Walk w{cfg, filter.get(), root, own, observed, client};
    // The check uses the real path, so a link to an agent folder is also refused.
    if (ownPath(own, root)) {
      problem = {"watch folder skipped", "it holds the agent's own files"};
      continue;
    }
    // A configured path that is a file is considered on its own.
    if (S_ISDIR(st.st_mode)) {
      walk(ctx, w, cfg.Path, root, 0);
    } else if (ownFile(cfg.Path, root)) {
      problem = {"watch folder skipped", "it is one of the agent's own files"};
    } else {
      consider(ctx, w, cfg.Path);
    }
  }
  // Only files observed in this pass carry over. A file missing from one pass must be seen
  // unchanged at two later passes before it is taken.
  sweepState();
  reportFolders(problems);

  std::lock_guard lock(mu_);
  seen_ = std::move(observed);
}

bool Watcher::ownFile(const std::string& path, const std::string& real) const {
  return OwnFile && (OwnFile(path) || OwnFile(real));
}

void Watcher::reportFolders(const FolderProblems& now) {
  FolderProblems before;
  {
    std::lock_guard lock(mu_);
    // Stores this pass's problems as the new baseline and returns the previous ones for
    // comparison.
    before = std::exchange(folderProblems_, now);
  }
  for (const auto& [key, problem] : now) {
    auto was = before.find(key);
    const bool hadOne = was != before.end() && !was->second.message.empty();
    if (problem.message.empty()) {
      if (hadOne) logger().Info("watch folder available again", {{"folder", key.first}});
    } else if (!hadOne || was->second != problem) {
      logger().Warn(problem.message, {{"folder", key.first}, {"error", problem.error}});
    }
  }
}

void Watcher::skipped(const std::string& what, const std::string& path, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // insert reports a repeat with false. The set only grows, so each path is warned about once
    // per process.
    if (!skipped_.insert(path).second) return;
  }
  logger().Warn(what, {{"path", path}, {"reason", why}});
}

void Watcher::walk(const base::Context& ctx, Walk& w, const std::string& dir, const std::string& real, int depth) {
  // The configured folder has depth 0, so folders at depth 129 and deeper are not entered.
  if (depth > kMaxDepth) {
    skipped("watch folder too deep; not entered", dir, "more than " + std::to_string(kMaxDepth) + " folders deep");
    return;
  }
  auto names = base::DefaultFileSystem().List(dir);
  // A folder that cannot be listed is passed over without a warning.
  if (!names) return;
  for (const auto& name : *names) {
    if (ctx.Done()) return;
    auto path = join(dir, name);
    // The real path is built from the parent's real path, so realpath is called only for links.
    auto realPath = join(real, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is read only when what it leads to lies inside the watched folder: otherwise a
      // file dropped into a shared folder could have any file of the user uploaded.
      char* target = ::realpath(path.c_str(), nullptr);
      if (target == nullptr) continue;  // dangling
      realPath = target;
      std::free(target);
      if (!inside(w.root, realPath)) {
        skipped("watch folder link not followed", path, "it leads out of the watched folder");
        continue;
      }
      // Links to folders are not entered: the folder is walked where it is.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    // The OwnFile hook is asked only about non-folders; folders are matched against the own paths
    // alone.
    if (ownPath(w.own, realPath) || (!S_ISDIR(st.st_mode) && ownFile(path, realPath))) {
      skipped("watch folder entry skipped", path,
              S_ISDIR(st.st_mode) ? "it holds the agent's own files" : "it is one of the agent's own files");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(ctx, w, path, realPath, depth + 1);
    } else {
      consider(ctx, w, path);
    }
  }
}

void Watcher::consider(const base::Context& ctx, Walk& w, const std::string& path) {
  if (ctx.Done()) return;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden names and .url files are skipped; the extension check ignores case, so ".URL" is
  // skipped too.
  if (name.starts_with(".")) return;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && lower(name.substr(dot)) == ".url") return;
  // PartialMatch is unanchored and runs on the whole path, not just the name.
  if (w.filter && !re2::RE2::PartialMatch(path, *w.filter)) return;

  // Regular files only (links to them included): a FIFO or a device is never read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto stamp = StampOf(path);
  if (!stamp) return;
  // The stamp is recorded before the stability check, so the next pass can compare against it.
  w.observed[path] = *stamp;

  {
    std::lock_guard lock(mu_);
    auto prev = seen_.find(path);
    // A file seen for the first time, or one that changed since the last pass, waits for the next
    // pass.
    if (prev == seen_.end() || prev->second != *stamp) return;
  }
  if (auto entry = state_.Get(path); entry && entry->phase == Phase::kDone && entry->stamp == *stamp) return;
  // The settle time is measured on the watcher's clock against the file's modification time.
  if (clock_.Now() - stamp->Mod < kSettleTime) return;
  process(ctx, w.cfg, path, *stamp, w.client);
}

void Watcher::process(const base::Context& ctx, const Config& cfg, const std::string& path, const Stamp& stamp,
                      const std::shared_ptr<vtm::Client>& client) {
  std::int64_t attempt = 1;
  Take take;
  const auto shortcut = ShortcutPath(path);
  if (exists(shortcut)) {
    auto link = ReadLinkState(shortcut);
    if (cfg.AppendSameFile) {
      // Only a document shortcut names a document to append to; anything else holds the file.
      if (link.Doc <= 0) return;
      take.target = link.Doc;
    } else if (link.Msg.empty()) {
      return;
    } else {
      // Example: with Attempts 3 and the limit not reached, the file is retried once 8s have
      // passed since the shortcut's modification time, as attempt 4.
      if (link.Attempts >= cfg.AttemptLimit()) return;
      if (!link.Mod || clock_.Now() - *link.Mod < RetryWait(link.Attempts)) return;
      take.clearShortcut = true;
      attempt = link.Attempts + 1;
    }
  }
  // A document made for the file at an earlier attempt is used again, and so are those made for
  // the parts of a split file, unless the file changed since.
  if (auto entry = state_.Get(path); entry && entry->phase != Phase::kDone) {
    take.known = entry->Doc;
    // The parts are reused only while the file keeps the stamp it had when it was split.
    if (entry->stamp == stamp) take.parts = entry->Parts;
  }
  // The file is stamped again just before upload. A change during the checks above drops it for
  // this pass, and the next pass sees the new stamp.
  if (auto now = StampOf(path); !now || *now != stamp) return;

  if (Console) Console("Uploading " + path);

  // The address comes from the current session when there is one, and from the client's otherwise.
  std::string origin = client->S.BaseURL;
  if (Session) {
    if (auto s = Session()) origin = s->BaseURL;
  }
  auto r = upload(ctx, *client, cfg, path, take, origin, stamp);
  if (r) {
    std::vector<log::Attr> attrs{{"file", path}};
    // The document id comes from the state entry, when the upload left one with a positive id.
    if (auto entry = state_.Get(path); entry && entry->Doc > 0) attrs.push_back({"document", entry->Doc});
    logger().Info("watch folder file filed", std::move(attrs));
    return;
  }
  // A stop is not a failure: the file keeps its record and its attempts for the next run.
  if (ctx.Done()) return;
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
  // A file that is gone gets no shortcut, and no alert is sent for it.
  if (!exists(path)) return;
  const auto shortcut = ShortcutPath(path);
  if (WriteShortcut(shortcut, ErrorAddress(origin, text, attempt), iconFile_)) {
    // Stamped with the watcher's clock, so the retry wait is measured on one clock.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
    struct timespec times[2];
    // Example: 1'700'000'000'500'000'000 ns splits into 1'700'000'000 s and 500'000'000 ns. Both
    // the access and the modification time get this value, and a utimensat failure is ignored.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, shortcut.c_str(), times, 0);
  }
  // The alert is sent only when AlertMaxAttempts is set and the attempt has reached the limit. The
  // body is prefixed with the path when the text lacks it.
  if (cfg.AlertMaxAttempts && attempt >= cfg.AttemptLimit()) {
    std::string body = text;
    if (text.find(path) == std::string::npos) body = "File: " + path + "\n" + text;
    (void)client.EmailAlert(ctx, "Folder Watcher Max Attempts", body);
  }
}

base::Result<void> Watcher::record(const std::string& path, const Entry& entry) {
  auto r = state_.Put(path, entry);
  // The failure is returned after the warning. openState discards it.
  if (!r) logger().Warn("watch state not saved", {{"file", StateFile}, {"error", r.error()}});
  return r;
}

void Watcher::sweepState() {
  for (const auto& [path, entry] : state_.All()) {
    // Forget is called for each path that lstat no longer finds.
    if (!exists(path)) (void)state_.Forget(path);
  }
}

}  // namespace quillpost::watch
