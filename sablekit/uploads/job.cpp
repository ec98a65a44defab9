#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "sablekit/base/json.h"
#include "sablekit/uploads/job_internal.h"

namespace sablekit::uploads {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Whole numbers only: the decoder would take 1.5 as 1 and true as 1.
void readInt(const base::Json& j, std::string_view key, std::int64_t& out) {
  const auto* v = base::Member(j, key);
  if (v == nullptr) return;
  if (!v->is_number_integer()) throw std::invalid_argument("\"" + std::string(key) + "\" is not a whole number");
  out = v->get<std::int64_t>();
}

}  // namespace

std::string FormatTime(const std::optional<base::WallTime>& t) {
  if (!t) return std::string(kZeroTime);
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(*t);
  year_month_day ymd{days};
  hh_mm_ss<nanoseconds> tod{duration_cast<nanoseconds>(*t - days)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  if (auto ns = tod.subseconds().count(); ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

base::Result<std::optional<base::WallTime>> ParseTime(std::string_view s) {
  auto bad = [&] { return base::Fail("invalid time \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  std::size_t at = 19;
  std::int64_t ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) ns = ns * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad();
    for (int i = n; i < 9; ++i) ns *= 10;
  }
  int offset_min = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) return bad();
    offset_min = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && ns == 0 && offset_min == 0) {
    return std::optional<base::WallTime>{};
  }
  // The nanosecond clock spans the years 1678 to 2261; any real moment lies well inside.
  if (y < 1700 || y > 2200) return bad();
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
  return std::optional<base::WallTime>{base::WallTime(duration_cast<base::WallTime::duration>(t.time_since_epoch())) +
                                       nanoseconds{ns}};
}

std::string MarshalJob(const Job& job) {
  base::OrderedJson j = base::OrderedJson::object();
  j["document"] = job.Document;
  j["name"] = job.Name;
  j["content_type"] = job.ContentType;
  j["replace"] = job.Replace;
  j["pages"] = job.Pages;
  if (!job.Scanner.empty()) j["scanner"] = job.Scanner;
  if (!job.Barcodes.empty()) j["barcodes"] = job.Barcodes;
  if (!job.BarcodeMiss.empty()) j["barcode_miss"] = job.BarcodeMiss;
  if (!job.Meta.empty()) j["meta"] = job.Meta;
  if (!job.Path.empty()) j["path"] = job.Path;
  j["state"] = job.State;
  j["attempts"] = job.Attempts;
  j["next_attempt"] = FormatTime(job.NextAttempt);
  if (!job.Result.empty()) {
    // The answer was checked when it arrived; text that no longer parses is kept as a string
    // rather than losing the record.
    auto raw = base::OrderedJson::parse(job.Result, nullptr, false);
    j["result"] = raw.is_discarded() ? base::OrderedJson(job.Result) : raw;
  }
  return base::Marshal(j, 2);
}

base::Result<Job> ParseJob(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("job record is not a JSON object");
  Job job;
  std::string next;
  try {
    const auto& j = *parsed;
    readInt(j, "document", job.Document);
    base::ReadMember(j, "name", job.Name);
    base::ReadMember(j, "content_type", job.ContentType);
    base::ReadMember(j, "replace", job.Replace);
    readInt(j, "pages", job.Pages);
    base::ReadMember(j, "scanner", job.Scanner);
    base::ReadMember(j, "barcodes", job.Barcodes);
    base::ReadMember(j, "barcode_miss", job.BarcodeMiss);
    base::ReadMember(j, "meta", job.Meta);
    base::ReadMember(j, "path", job.Path);
    job.State.clear();
    base::ReadMember(j, "state", job.State);
    readInt(j, "attempts", job.Attempts);
    base::ReadMember(j, "next_attempt", next);
    if (base::Member(j, "result") != nullptr) {
      // The server's answer is kept with its keys in the order it sent them; the text already
      // passed the checked parser above.
      auto ordered = base::OrderedJson::parse(text);
      job.Result = base::Marshal(ordered["result"]);
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("decode job record: ") + e.what());
  }
  if (!next.empty()) {
    auto t = ParseTime(next);
    if (!t) return base::Fail(base::Error::Wrap("decode job record: ", t.error()));
    job.NextAttempt = *t;
  }
  return job;
}

void PageCounter::TokenCounter::Feed(std::string_view chunk) {
  std::string buf = carry_;
  buf.append(chunk);
  for (std::size_t at = buf.find(token_); at != std::string::npos; at = buf.find(token_, at + token_.size())) {
    ++count_;
  }
  std::size_t keep = std::min(buf.size(), token_.size() - 1);
  carry_ = buf.substr(buf.size() - keep);
}

void PageCounter::feedPageMatcher(char c) {
  static constexpr std::string_view kPattern = "/Type/Page";
  if (decide_) {
    decide_ = false;
    if (c != 's') ++pages_;
    return;  // the deciding byte is consumed either way
  }
  if (match_ == 5 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f')) return;
  if (c == kPattern[static_cast<std::size_t>(match_)]) {
    if (++match_ == static_cast<int>(kPattern.size())) {
      match_ = 0;
      decide_ = true;
    }
    return;
  }
  if (match_ == 6 && c == 'T') {
    match_ = 2;
  } else {
    match_ = c == '/' ? 1 : 0;
  }
}

void PageCounter::Feed(std::string_view chunk) {
  if (seen_ < 1024) {
    linearized_.Feed(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), 1024 - seen_))));
  }
  seen_ += chunk.size();
  startxref_.Feed(chunk);
  objstm_.Feed(chunk);
  for (char c : chunk) feedPageMatcher(c);
}

std::int64_t PageCounter::Pages() const {
  if (objstm_.Count() > 0) return 0;
  auto xrefs = startxref_.Count();
  if (xrefs > 1 && !(xrefs == 2 && linearized_.Count() > 0)) return 0;
  return pages_;
}

}  // namespace sablekit::uploads
