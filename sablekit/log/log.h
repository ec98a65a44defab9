// Structured logging: records with a level, a message and key/value attributes, handed to a
// Handler. Handlers are immutable and shared by pointer, so adding attributes or a group to a
// logger makes a new handler and never changes one that another thread is using.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace sablekit::log {

// Levels are plain numbers so that records can sit between the named ones (3 is a NOTICE-like
// Info, 5 a warning).
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelNotice = 2;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// "DEBUG", "INFO", "WARN" or "ERROR", with the distance to that base for levels in between:
// 2 is "INFO+2", 5 "WARN+1", -5 "DEBUG-1". Level 2 is "NOTICE" only where a handler asks for it.
std::string LevelName(Level level);

struct Attr;

// The value of an attribute.
class Value {
 public:
  enum class Kind { String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Group };

  // Defined below Attr: building the variant instantiates its destructor, which needs Attr complete.
  Value();
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(bool b);
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i);
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u);
  template <std::floating_point T>
  Value(T f);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d);
  Value(base::WallTime t);
  // An error is kept as its text.
  Value(const base::Error& e);
  Value(std::vector<Attr> group);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The text of a String or Error value.
  const std::string& String() const;
  std::int64_t Int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t Uint64() const { return std::get<std::uint64_t>(v_); }
  double Float64() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  base::Duration Duration() const { return std::get<base::Duration>(v_); }
  base::WallTime Time() const { return std::get<base::WallTime>(v_); }
  const std::vector<Attr>& Group() const { return std::get<std::vector<Attr>>(v_); }

 private:
  struct ErrorText {
    std::string text;
  };
  // Alternatives in the order of Kind.
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, base::Duration, base::WallTime, ErrorText,
               std::vector<Attr>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// An attribute whose value is a group of attributes, written as "key.member=...".
inline Attr Group(std::string key, std::vector<Attr> attrs) { return Attr{std::move(key), Value(std::move(attrs))}; }

inline Value::Value() : v_(std::string()) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(bool b) : v_(b) {}
template <std::signed_integral T>
  requires(!std::same_as<T, bool>)
Value::Value(T i) : v_(static_cast<std::int64_t>(i)) {}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Value::Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
template <std::floating_point T>
Value::Value(T f) : v_(static_cast<double>(f)) {}
template <class Rep, class Period>
Value::Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<base::Duration>(d)) {}
inline Value::Value(base::WallTime t) : v_(t) {}
inline Value::Value(const base::Error& e) : v_(ErrorText{e.Message()}) {}
inline Value::Value(std::vector<Attr> group) : v_(std::move(group)) {}

struct Record {
  base::WallTime time;
  Level level = LevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be handled; the logger asks before it builds a record.
  virtual bool Enabled(Level level) const = 0;
  virtual base::Result<void> Handle(const Record& record) const = 0;
  // A handler that adds these attributes to every record, after any groups opened so far.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute into the named group.
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

// A cheap value over a shared handler. The time of a record is the wall clock's when it is logged.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler);

  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  // Writing errors of the handler are dropped: logging never fails the caller.
  void Log(Level level, std::string message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string message, std::vector<Attr> attrs = {}) const;
  void Info(std::string message, std::vector<Attr> attrs = {}) const;
  void Notice(std::string message, std::vector<Attr> attrs = {}) const;
  void Warn(std::string message, std::vector<Attr> attrs = {}) const;
  void Error(std::string message, std::vector<Attr> attrs = {}) const;

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

 private:
  std::shared_ptr<const Handler> handler_;  // never null
};

// The process's default logger. Until SetDefault is called it writes Info and above to stderr.
Logger Default();
void SetDefault(Logger logger);

}  // namespace sablekit::log
