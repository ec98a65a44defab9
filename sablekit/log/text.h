// The text form of a record, one line of key=value pairs:
//   time=2026-03-01T14:03:07.042+01:00 level=INFO msg="scan finished" pages=3 scan.id=ab12
// time is local time in RFC 3339 with milliseconds, attributes follow in order with their group
// names in front of the key, and a value is quoted when it is empty or holds a space, "=", a double
// quote or a character that is not printable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/log/log.h"

namespace sablekit::log {

// Where a text handler puts its lines: one Write per record.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// The process's standard error.
std::shared_ptr<Writer> StderrWriter();

struct TextOptions {
  Level level = LevelInfo;  // lowest level handled
  bool omit_time = false;   // leave out the time attribute (for copies that carry their own time)
  bool name_notice = false;  // write level 2 as "NOTICE" instead of "INFO+2"
};

// Formats records; immutable. Attributes and groups added to it are formatted once, here.
class TextFormat {
 public:
  explicit TextFormat(TextOptions options = {}) : options_(options) {}

  const TextOptions& options() const { return options_; }
  TextFormat WithAttrs(const std::vector<Attr>& attrs) const;
  TextFormat WithGroup(std::string_view name) const;

  // The record's line, without a line feed.
  std::string Format(const Record& record) const;

 private:
  TextOptions options_;
  std::string prefix_;  // the open groups, each followed by "."
  std::string added_;   // attributes added by WithAttrs, formatted, each with a leading space
};

// Writes each enabled record as one line to a Writer. Handlers derived from one by WithAttrs and
// WithGroup share its writer and the lock that keeps their lines whole.
class TextHandler final : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<Writer> out, TextOptions options = {});

  bool Enabled(Level level) const override { return level >= format_.options().level; }
  base::Result<void> Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string name) const override;

 private:
  TextHandler(std::shared_ptr<Writer> out, std::shared_ptr<std::mutex> mu, TextFormat format)
      : out_(std::move(out)), mu_(std::move(mu)), format_(std::move(format)) {}

  std::shared_ptr<Writer> out_;
  std::shared_ptr<std::mutex> mu_;  // guards writes to out_
  TextFormat format_;
};

}  // namespace sablekit::log
