/*
 * Reads and writes the watcher's state file as a log of JSON lines. encodeLine turns one change
 * into a line, applyLine and applyOlderForm fold lines into an Entries map, and DecodeState runs
 * them over the text, with the first line deciding whether it is a state file at all. StateLog
 * keeps the map, the path and the file's line count under one mutex. Open loads the file and may
 * rewrite it; Put and Forget change the map and then append. append rewrites the file atomically
 * instead once history outweighs the entries.
 */
#include "src/watch/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"

namespace quillpost::watch {

namespace base = sablekit::base;
using base::Json;

namespace {

// Reads exactly n decimal digits starting at at and leaves out untouched on failure. n is at most
// 4 here, so v cannot overflow.
bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// n is the count of continuation bytes, taken from the lead byte's high bits. Any other lead,
// whether a stray continuation byte or a five-byte form, gives n = 4 and fails.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // i + n is the index of the sequence's last byte, so a sequence that would run past the end is
    // rejected.
    if (n == 4 || i + n >= s.size()) return false;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // For example, the two-byte form C0 80 decodes to 0, below kMin[1], and is rejected as
    // overlong.
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

// Writes lower-case hex, two digits per byte, high nibble first. unhex accepts only this
// lower-case form, so an upper-case pathHex does not read.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // An odd length, or any character outside 0-9 and a-f, rejects the whole string.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Holds the name written for each phase. applyLine reads phases back through the same table, so
// the two stay in step.
constexpr std::pair<Phase, std::string_view> kPhases[] = {
    {Phase::kCreated, "created"}, {Phase::kQueuing, "queuing"}, {Phase::kDone, "done"}};

std::string_view phaseName(Phase p) {
  for (auto [phase, name] : kPhases)
    if (phase == p) return name;
  // Every Phase value is in kPhases, so this covers only a value outside the enum.
  return "done";
}

// The line of one change: the entry, or its removal when there is none.
std::string encodeLine(const std::string& path, const Entry* entry) {
  // OrderedJson keeps the keys in the order they are set here: path, size, mod, doc, phase, parts.
  // The byte-exact compacted text depends on that order.
  base::OrderedJson j = base::OrderedJson::object();
  if (validUTF8(path)) {
    j["path"] = path;
  } else {
    j["pathHex"] = hex(path);
  }
  if (!entry) {
    j["forget"] = true;
  } else {
    j["size"] = entry->stamp.Size;
    j["mod"] = FormatTime(entry->stamp.Mod);
    // A zero doc and empty parts are left out. applyLine reads their absence back as 0 and an
    // empty map, so the round trip is exact.
    if (entry->Doc > 0) j["doc"] = entry->Doc;
    j["phase"] = phaseName(entry->phase);
    if (!entry->Parts.empty()) j["parts"] = entry->Parts;
  }
  return base::Marshal(j) + "\n";
}

// Applies one line of the log; false when it is not one.
bool applyLine(const base::Json& j, Entries& out) {
  // A line needs a path, plain or hex, and then either forget:true or an integer size with a mod
  // that parses. Anything else makes the line unreadable, which DecodeState tolerates only after
  // the first line.
  std::string path;
  if (auto p = j.find("path"); p != j.end() && p->is_string()) {
    path = p->get<std::string>();
  } else if (auto h = j.find("pathHex"); h != j.end() && h->is_string()) {
    auto raw = unhex(h->get_ref<const std::string&>());
    if (!raw) return false;
    path = std::move(*raw);
  } else {
    return false;
  }
  // A forget line drops the path whatever else it holds. It is accepted even when the path is not
  // in the map.
  if (auto f = j.find("forget"); f != j.end() && f->is_boolean() && f->get<bool>()) {
    out.erase(path);
    return true;
  }
  auto size = j.find("size");
  auto mod = j.find("mod");
  if (size == j.end() || !size->is_number_integer() || mod == j.end() || !mod->is_string()) return false;
  auto t = ParseTime(mod->get_ref<const std::string&>());
  if (!t) return false;
  Entry e;
  e.stamp = Stamp{size->get<std::int64_t>(), *t};
  if (auto d = j.find("doc"); d != j.end() && d->is_number_integer()) e.Doc = d->get<std::int64_t>();
  // A line without a phase counts as done. A phase name not in kPhases rejects the line instead.
  e.phase = Phase::kDone;
  if (auto ph = j.find("phase"); ph != j.end() && ph->is_string()) {
    bool known = false;
    for (auto [phase, name] : kPhases) {
      if (ph->get_ref<const std::string&>() == name) {
        e.phase = phase;
        known = true;
      }
    }
    if (!known) return false;
  }
  // One non-integer part value rejects the whole line, so no half-filled Parts map is stored.
  if (auto parts = j.find("parts"); parts != j.end()) {
    if (!parts->is_object()) return false;
    for (const auto& [part, doc] : parts->items()) {
      if (!doc.is_number_integer()) return false;
      e.Parts[part] = doc.get<std::int64_t>();
    }
  }
  // A later line for the same path replaces the earlier entry whole, including fields it does not
  // give.
  out[path] = e;
  return true;
}

// The older form: one object from path to {"size","mod"}.
bool applyOlderForm(const base::Json& j, Entries& out) {
  // The first pass only checks the shape: any value that is not an object means this is not the
  // older form. The second pass skips entries whose size or mod does not read.
  for (const auto& [path, v] : j.items()) {
    if (!v.is_object()) return false;
  }
  for (const auto& [path, v] : j.items()) {
    auto size = v.find("size");
    auto mod = v.find("mod");
    if (size == v.end() || !size->is_number_integer() || mod == v.end() || !mod->is_string()) continue;
    auto t = ParseTime(mod->get_ref<const std::string&>());
    if (!t) continue;
    out[path] = Entry{Stamp{size->get<std::int64_t>(), *t}, 0, Phase::kDone};
  }
  return true;
}

}  // namespace

// Combines st_mtim seconds and nanoseconds into WallTime, so Stamp comparisons see sub-second
// changes as far as WallTime::duration allows.
base::Result<Stamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  Stamp s;
  s.Size = st.st_size;
  s.Mod = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

std::string FileSource(const std::string& path, const Stamp& stamp) {
  // A name that is not UTF-8 is written as hex: prefixed bytes. The source stays valid UTF-8, and
  // names that differ only in invalid bytes stay distinct.
  return "file " + (validUTF8(path) ? path : "hex:" + hex(path)) + " " + std::to_string(stamp.Size) + " " +
         FormatTime(stamp.Mod);
}

std::string FormatTime(base::WallTime t) {
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // That remainder is moved into the previous second: -0.5 s gives secs -1 and frac 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The fraction is printed as nine digits with trailing zeros removed: 250000000 becomes .25 and
  // 1000 becomes .000001. Whole seconds get no fraction.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<base::WallTime> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // digitsAt bounds-checks its own span, so the year check is safe before the size check. Once the
  // length is at least 20, the fixed positions up to 19 can be indexed directly.
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 allows a leap second. A day past the month's end is caught later by
  // year_month_day::ok.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are read but dropped, truncating to nanoseconds. The fraction is
      // then scaled up, so .5 becomes 500000000.
      if (n < 9) frac = frac * 10 + (s[at] - '0');
      ++at;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // A numeric zone must be exactly +HH:MM or -HH:MM. The offset is subtracted below to reach
    // UTC, so 02:00:00.5+02:00 becomes 00:00:00.5Z.
    if (!digitsAt(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digitsAt(s, at + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the zone rejects the text, for example Zx.
  if (at != s.size()) return std::nullopt;
  // Rejects days the month does not have, such as February 30, which the range check above lets
  // through.
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd).time_since_epoch();
  // Sums everything in nanoseconds and converts to WallTime's own duration only at the end. A leap
  // second 60 lands on the next minute's first second.
  auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(days) + std::chrono::hours(h) +
               std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::seconds(offset) +
               std::chrono::nanoseconds(frac);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(total));
}

std::string EncodeState(const Entries& entries) {
  std::string out;
  for (const auto& [path, entry] : entries) out += encodeLine(path, &entry);
  return out;
}

// Only the first non-empty line decides. If it reads neither as a log line nor as the older form,
// the whole text is rejected. Later lines that fail, such as a torn last write, are skipped.
base::Result<Entries> DecodeState(std::string_view text) {
  Entries out;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto j = base::ParseJson(line);
    bool applied = j && j->is_object() && applyLine(*j, out);
    // The older form is one object, often with no newline, so it is tried on the first line only.
    if (!applied && first && j && j->is_object()) applied = applyOlderForm(*j, out);
    if (!applied && first) return base::Fail("decode watch state: not a watch state file");
    first = false;
  }
  return out;
}

// Resets the path, map and count first, so a failed Open leaves an empty log still pointing at
// path.
base::Result<void> StateLog::Open(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  entries_.clear();
  lines_ = 0;
  if (path_.empty()) return {};
  auto text = base::ReadFile(path_);
  if (!text) {
    // A missing file is an empty log; the first append creates the file.
    if (text.error().IsNotExist()) return {};
    return base::Fail(text.error());
  }
  auto entries = DecodeState(*text);
  if (!entries) {
    // Replaced, so that what is recorded from now on can be read back.
    (void)compactLocked();
    return base::Fail(entries.error());
  }
  entries_ = std::move(*entries);
  // Counts the lines of the text as read, a torn last line included; compactLocked resets the
  // count when it runs.
  lines_ = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
  // A last line cut short by a crash (or the older form, which has no line end) is rewritten
  // before anything is appended to it.
  if (!text->empty() && text->back() != '\n') return compactLocked();
  return {};
}

std::optional<Entry> StateLog::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Entries StateLog::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::size_t StateLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

base::Result<void> StateLog::Put(const std::string& path, const Entry& entry) {
  std::lock_guard lock(mu_);
  entries_[path] = entry;
  // The map is updated before the write, so a failed append still leaves the entry in memory and
  // returns the error.
  return append(encodeLine(path, &entry));
}

base::Result<void> StateLog::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  // Forgetting a path that is not held writes nothing.
  if (entries_.erase(path) == 0) return {};
  return append(encodeLine(path, nullptr));
}

// Runs with mu_ held by Put or Forget. When it compacts, the rewritten map already holds this
// change, so the line itself is not appended.
base::Result<void> StateLog::append(const std::string& line) {
  if (path_.empty()) return {};
  // Rewritten whole once the log is mostly history: the file stays proportional to the files
  // remembered, and the rewrites cost as much, spread out, as the changes they replace.
  if (lines_ + 1 > 2 * entries_.size() + 64) return compactLocked();
  // O_APPEND keeps each line at the end, and O_NOFOLLOW refuses a symbolic link at the path.
  // fdatasync below puts the change on disk before Put or Forget returns.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path_));
  auto r = base::WriteAll(fd, line, path_);
  if (r && ::fdatasync(fd) != 0) r = base::Fail(base::Error::FromErrno(errno, "sync", path_));
  ::close(fd);
  if (!r) return r;
  // Counted only after a successful write and sync, so a failed write leaves lines_ as it was.
  ++lines_;
  return {};
}

// Needs mu_ held. Writes one line per entry through WriteFileAtomic with mode 0600 and sets lines_
// to match.
base::Result<void> StateLog::compactLocked() {
  if (path_.empty()) return {};
  auto text = EncodeState(entries_);
  if (auto r = base::WriteFileAtomic(path_, text, 0600); !r) return r;
  lines_ = entries_.size();
  return {};
}

}  // namespace quillpost::watch
