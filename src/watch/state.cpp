#include "src/watch/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "sablekit/base/json.h"

namespace quillpost::watch {

namespace base = sablekit::base;
using base::Json;

namespace {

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

}  // namespace

base::Result<Stamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  Stamp s;
  s.Size = st.st_size;
  s.Mod = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return s;
}

std::string FormatTime(base::WallTime t) {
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
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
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
    if (!digitsAt(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digitsAt(s, at + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd).time_since_epoch();
  auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(days) + std::chrono::hours(h) +
               std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::seconds(offset) +
               std::chrono::nanoseconds(frac);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(total));
}

std::string EncodeState(const Done& done) {
  // Ordered, so that the paths keep the map's byte order and each stamp reads "size" then "mod".
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [path, stamp] : done) {
    base::OrderedJson s = base::OrderedJson::object();
    s["size"] = stamp.Size;
    s["mod"] = FormatTime(stamp.Mod);
    j[path] = std::move(s);
  }
  return base::Marshal(j);
}

base::Result<Done> DecodeState(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Wrap("decode watch state: ", j.error());
  if (!j->is_object()) return base::Fail("decode watch state: not an object");
  Done out;
  for (const auto& [path, v] : j->items()) {
    if (!v.is_object()) continue;
    auto size = v.find("size");
    auto mod = v.find("mod");
    if (size == v.end() || !size->is_number_integer() || mod == v.end() || !mod->is_string()) continue;
    auto t = ParseTime(mod->get_ref<const std::string&>());
    if (!t) continue;
    out[path] = Stamp{size->get<std::int64_t>(), *t};
  }
  return out;
}

}  // namespace quillpost::watch
