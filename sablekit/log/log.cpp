/*
 * Each level method funnels into Log, which asks the handler about the level before stamping a
 * Record with the system clock, and then drops the handler's result. With and WithGroup derive
 * loggers from the current handler and keep it unchanged for empty input. The default handler, a
 * stderr text handler made on first use, is read and replaced under one mutex.
 */
#include "sablekit/log/log.h"

#include <mutex>

#include "sablekit/log/text.h"

namespace sablekit::log {

std::string LevelName(Level level) {
  auto name = [](const char* base, Level offset) {
    std::string s = base;
    // Only a positive offset needs its sign added, because std::to_string already writes the
    // minus: -5 gives "DEBUG" plus "-1".
    if (offset > 0) s += '+';
    if (offset != 0) s += std::to_string(offset);
    return s;
  };
  // Each base covers the levels up to the next named one: 5 fails the first two tests, passes 5 <
  // LevelError and becomes "WARN+1".
  if (level < LevelInfo) return name("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return name("INFO", level - LevelInfo);
  if (level < LevelError) return name("WARN", level - LevelWarn);
  return name("ERROR", level - LevelError);
}

const std::string& Value::String() const {
  // An Error value keeps its text in ErrorText, so that case is tried first; any other kind but
  // String makes std::get throw std::bad_variant_access.
  if (auto* e = std::get_if<ErrorText>(&v_)) return e->text;
  return std::get<std::string>(v_);
}

Logger::Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

void Logger::Debug(std::string message, std::vector<Attr> attrs) const {
  Log(LevelDebug, std::move(message), std::move(attrs));
}
void Logger::Info(std::string message, std::vector<Attr> attrs) const {
  Log(LevelInfo, std::move(message), std::move(attrs));
}
void Logger::Notice(std::string message, std::vector<Attr> attrs) const {
  Log(LevelNotice, std::move(message), std::move(attrs));
}
void Logger::Warn(std::string message, std::vector<Attr> attrs) const {
  Log(LevelWarn, std::move(message), std::move(attrs));
}
void Logger::Error(std::string message, std::vector<Attr> attrs) const {
  Log(LevelError, std::move(message), std::move(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

namespace {

std::mutex default_mu;
// guarded by default_mu; made on first use so that it does not depend on the order of static set-up.
std::shared_ptr<const Handler>& defaultHandler() {
  static std::shared_ptr<const Handler> handler = std::make_shared<TextHandler>(StderrWriter());
  return handler;
}

}  // namespace

Logger Default() {
  std::lock_guard lock(default_mu);
  // The shared_ptr is copied under the lock so a concurrent SetDefault cannot swap it mid-copy; a
  // logger already returned keeps its handler after a later SetDefault.
  return Logger(defaultHandler());
}

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  defaultHandler() = logger.handler();
}

}  // namespace sablekit::log
