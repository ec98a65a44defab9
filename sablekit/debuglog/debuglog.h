// The recent-events ring: the last 500 diagnostic lines of the process, kept in memory only, for
// log reports and for the error records sent to the server. Servers calls, upload steps and reply
// streams record debug events here; the log tee copies every record of Info and above.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace sablekit::debuglog {

// The local time of `t` as "15:04:05.000".
std::string FormatTime(base::WallTime t);

namespace detail {
inline std::string text(std::string_view s) { return std::string(s); }
inline std::string text(const char* s) { return s; }
inline std::string text(const std::string& s) { return s; }
inline std::string text(const base::Error& e) { return e.Message(); }
inline std::string text(bool b) { return b ? "true" : "false"; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
std::string text(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    auto s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.ends_with('.')) s.pop_back();
    return s;
  } else {
    return std::to_string(v);
  }
}
}  // namespace detail

class Ring {
 public:
  static constexpr std::size_t kLines = 500;

  // Event lines are stamped with the local time of `clock`.
  explicit Ring(base::Clock& clock) : clock_(clock) {}

  // Records "<time> DEBUG <message>" followed by " key=value" for each pair of values; a last key
  // without a value is dropped.
  template <class... Values>
  void Event(std::string_view message, const Values&... values) {
    std::vector<std::string> texts{detail::text(values)...};
    std::string line = FormatTime(clock_.Now()) + " DEBUG " + std::string(message);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) line += " " + texts[i] + "=" + texts[i + 1];
    Line(std::move(line));
  }

  // Records an already formatted line as it is.
  void Line(std::string line);

  // The n most recent lines, oldest first (none for n <= 0).
  std::vector<std::string> Recent(int n) const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::array<std::string, kLines> lines_;  // guarded by mu_
  std::size_t next_ = 0;                   // guarded by mu_; the slot the next line fills
  std::size_t count_ = 0;                  // guarded by mu_; filled slots
};

// The process's ring, on the real clock.
Ring& Process();

template <class... Values>
void Event(std::string_view message, const Values&... values) {
  Process().Event(message, values...);
}
inline void Line(std::string line) { Process().Line(std::move(line)); }
inline std::vector<std::string> Recent(int n) { return Process().Recent(n); }

}  // namespace sablekit::debuglog
