#include "sablekit/debuglog/debuglog.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace sablekit::debuglog {

std::string FormatTime(base::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
  return buf;
}

void Ring::Line(std::string line) {
  std::lock_guard lock(mu_);
  lines_[next_] = std::move(line);
  next_ = (next_ + 1) % kLines;
  if (count_ < kLines) ++count_;
}

std::vector<std::string> Ring::Recent(int n) const {
  std::lock_guard lock(mu_);
  std::size_t want = n <= 0 ? 0 : std::min(static_cast<std::size_t>(n), count_);
  std::vector<std::string> out;
  out.reserve(want);
  for (std::size_t i = 0; i < want; ++i) out.push_back(lines_[(next_ + kLines - want + i) % kLines]);
  return out;
}

Ring& Process() {
  static Ring ring(base::RealClock());
  return ring;
}

}  // namespace sablekit::debuglog
