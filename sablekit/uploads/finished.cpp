// The notes of sent jobs (see kFinished): appended to a log per hour of sending, so that what is
// kept for 30 days costs bytes in proportion to the jobs sent, not a file each.
#include <charconv>
#include <chrono>
#include <cstdio>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/base/random.h"
#include "sablekit/log/log.h"
#include "sablekit/uploads/job_internal.h"

namespace sablekit::uploads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogSuffix = ".log";
// A log takes the notes of at most this long, so that the clean-up, which runs hourly, rewrites a
// note at most once: when a log's first note is 30 days old, it moves the notes not yet that old
// to a log of their own, which goes whole at the next clean-up.
constexpr base::Duration kLogSpan = std::chrono::hours(1);

// "<YYYYMMDD>T<HHMMSS>-<random>.log": no note of the log is older than that time (UTC).
std::string logName(base::WallTime t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss tod{std::chrono::floor<std::chrono::seconds>(t - day)};
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02u%02uT%02d%02d%02d-", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return name + base::RandomHex(4) + std::string(kLogSuffix);
}

// The moment a calendar time names, when the clock can hold it; none when it cannot.
std::optional<base::WallTime> onTheClock(std::chrono::sys_seconds t) {
  using Seconds = std::chrono::sys_seconds::duration;
  constexpr auto least = std::chrono::ceil<Seconds>(base::WallTime::min().time_since_epoch());
  constexpr auto most = std::chrono::floor<Seconds>(base::WallTime::max().time_since_epoch());
  if (t.time_since_epoch() < least || t.time_since_epoch() > most) return std::nullopt;
  return std::chrono::time_point_cast<base::WallTime::duration>(t);
}

// The time a log's name begins with; none for a name of another kind, or of a time the clock
// cannot hold (never one of ours).
std::optional<base::WallTime> logTime(std::string_view name) {
  int v[6] = {};
  constexpr std::size_t at[6] = {0, 4, 6, 9, 11, 13}, len[6] = {4, 2, 2, 2, 2, 2};
  if (!name.ends_with(kLogSuffix) || name.size() < 16 || name[8] != 'T' || name[15] != '-') return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    auto [end, ec] = std::from_chars(name.data() + at[i], name.data() + at[i] + len[i], v[i]);
    if (ec != std::errc{} || end != name.data() + at[i] + len[i]) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{v[0]}, std::chrono::month{static_cast<unsigned>(v[1])},
                                  std::chrono::day{static_cast<unsigned>(v[2])}};
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  return onTheClock(std::chrono::sys_days{ymd} + std::chrono::hours(v[3]) + std::chrono::minutes(v[4]) +
                    std::chrono::seconds(v[5]));
}

// The time a note says it was sent; none when it does not.
std::optional<base::WallTime> noteTime(const base::Json& note) {
  const auto* t = base::Member(note, "time");
  if (!t || !t->is_string()) return std::nullopt;
  auto parsed = ParseTime(t->get<std::string>());
  if (!parsed || !*parsed) return std::nullopt;
  return **parsed;
}

// The finish time the name of an older version's note begins with ("<12-digit Unix seconds>-");
// none for a name of another kind or of a time the clock cannot hold.
std::optional<base::WallTime> legacyNoteTime(std::string_view name) {
  constexpr std::size_t kDigits = 12;
  std::int64_t seconds = 0;
  if (name.size() <= kDigits || name[kDigits] != '-') return std::nullopt;
  auto [end, ec] = std::from_chars(name.data(), name.data() + kDigits, seconds);
  if (ec != std::errc{} || end != name.data() + kDigits) return std::nullopt;
  return onTheClock(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

// Notes sent at or before this moment are kKeepAside old at `now`. Compared with it, a time of any
// date the clock holds needs no arithmetic that could leave the clock's range.
base::WallTime keepAsideCutoff(base::WallTime now) {
  return now > base::WallTime::min() + kKeepAside ? now - kKeepAside : base::WallTime::min();
}

}  // namespace

FinishedLog::FinishedLog(base::FileSystem& fs, fs::path queue) : fs_(fs), dir_(std::move(queue) / kFinished) {}

FinishedLog::~FinishedLog() = default;

base::Result<void> FinishedLog::Note(const std::string& id, const Job& job, base::WallTime now) {
  base::OrderedJson note = {{"id", id}, {"document", job.Document}, {"name", job.Name}};
  if (auto source = job.Meta.find(std::string(kSourceMeta)); source != job.Meta.end()) {
    note[std::string(kSourceMeta)] = source->second;
  }
  note["time"] = FormatTime(now);
  return append(base::Marshal(note) + "\n", now);
}

base::Result<void> FinishedLog::create(base::WallTime oldest) {
  if (auto r = base::MakeDirs(dir_, 0700, fs_); !r) return r;
  fs::path path = dir_ / logName(oldest);
  auto file = fs_.Create(path, base::CreateMode::kExclusive, 0600);
  if (!file) return base::Fail(file.error());
  if (auto r = fs_.SyncDir(dir_); !r) {
    (void)fs_.Remove(path);
    return r;
  }
  file_ = std::move(*file);
  path_ = std::move(path);
  start_ = oldest;
  return {};
}

void FinishedLog::discard() {
  file_.reset();
  if (fs_.Remove(path_)) (void)fs_.SyncDir(dir_);
}

base::Result<void> FinishedLog::append(const std::string& lines, base::WallTime oldest) {
  if (file_ && (oldest < start_ || oldest - start_ >= kLogSpan)) file_.reset();  // its lines are on the disk
  const bool created = !file_;
  if (created) {
    if (auto r = create(oldest); !r) return r;
  }
  auto r = file_->Write(lines);
  if (r) r = file_->Sync();
  if (!r) {
    // A log that took no note goes: a disk that takes none is not left with an empty log per try.
    // An older one may now end in part of a line, which readers pass over: later notes go to a
    // new one.
    if (created) {
      discard();
    } else {
      file_.reset();
    }
  }
  return r;
}

void FinishedLog::Prune(base::WallTime now) {
  auto names = fs_.List(dir_);
  if (!names) return;  // no job finished yet
  bool removed = false;
  auto warn = [&](const base::Error& e) {
    log::Default().Warn("upload clean-up failed", {{"queue", dir_.parent_path().string()}, {"error", e}});
  };
  const base::WallTime cutoff = keepAsideCutoff(now);
  for (const auto& name : *names) {
    if (auto first = logTime(name)) {
      if (*first > cutoff) continue;  // no note of it is that old yet
      auto text = fs_.ReadFile(dir_ / name, kMaxLogRead);
      if (!text) {
        warn(text.error());
        continue;
      }
      // The notes not yet kKeepAside old move to a log of their own before this one goes.
      std::string keep;
      std::optional<base::WallTime> oldest;
      ForEachNote(*text, [&](std::string_view line, const base::Json& note) {
        auto when = noteTime(note);
        if (!when || *when <= cutoff) return;
        keep.append(line).push_back('\n');
        if (!oldest || *when < *oldest) oldest = when;
      });
      if (oldest) {
        auto current = std::move(file_);  // today's notes stay in today's log
        auto path = path_;
        auto start = start_;
        auto r = create(*oldest);
        if (r) {
          r = file_->Write(keep);
          if (r) r = file_->Sync();
          if (!r) discard();  // the notes stay in the log they are in
        }
        file_ = std::move(current);
        path_ = std::move(path);
        start_ = start;
        if (!r) {
          warn(r.error());
          continue;
        }
      }
    } else if (auto when = legacyNoteTime(name); !when || *when > cutoff) {
      continue;
    }
    if (auto r = fs_.Remove(dir_ / name); !r) {
      warn(r.error());
      continue;
    }
    removed = true;
  }
  if (removed) (void)fs_.SyncDir(dir_);
}

void FinishedLog::ForEachNote(std::string_view text,
                              const std::function<void(std::string_view line, const base::Json& note)>& fn) {
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // cut off by a crash or a full disk
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    auto note = base::ParseJson(line);
    if (note && note->is_object()) fn(line, *note);
  }
}

}  // namespace sablekit::uploads
