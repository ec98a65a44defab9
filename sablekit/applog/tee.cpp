#include "sablekit/applog/applog.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/log/text.h"

namespace sablekit::applog {

namespace {

class Tee final : public log::Handler {
 public:
  Tee(std::shared_ptr<const log::Handler> next, log::TextFormat copy)
      : next_(std::move(next)), copy_(std::move(copy)) {}

  bool Enabled(log::Level level) const override { return level >= log::LevelInfo || next_->Enabled(level); }

  base::Result<void> Handle(const log::Record& record) const override {
    base::Result<void> result;
    if (next_->Enabled(record.level)) result = next_->Handle(record);
    if (record.level >= log::LevelInfo) {
      std::string text = copy_.Format(record);
      auto first = text.find_first_not_of(" \t\r\n");
      auto last = text.find_last_not_of(" \t\r\n");
      text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
      debuglog::Line(debuglog::FormatTime(record.time) + " " + text);
    }
    return result;
  }

  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    auto copy = copy_.WithAttrs(attrs);
    return std::make_shared<Tee>(next_->WithAttrs(std::move(attrs)), std::move(copy));
  }

  std::shared_ptr<const log::Handler> WithGroup(std::string name) const override {
    auto copy = copy_.WithGroup(name);
    return std::make_shared<Tee>(next_->WithGroup(std::move(name)), std::move(copy));
  }

 private:
  std::shared_ptr<const log::Handler> next_;
  log::TextFormat copy_;  // the ring's text form, with this tee's attributes and groups
};

class DropAssets final : public log::Handler {
 public:
  explicit DropAssets(std::shared_ptr<const log::Handler> next) : next_(std::move(next)) {}

  bool Enabled(log::Level level) const override { return next_->Enabled(level); }

  base::Result<void> Handle(const log::Record& record) const override {
    if (record.level < log::LevelWarn && record.message.starts_with("[AssetFileServerFS]")) return {};
    return next_->Handle(record);
  }

  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    return std::make_shared<DropAssets>(next_->WithAttrs(std::move(attrs)));
  }

  std::shared_ptr<const log::Handler> WithGroup(std::string name) const override {
    return std::make_shared<DropAssets>(next_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<const log::Handler> next_;
};

}  // namespace

std::shared_ptr<const log::Handler> NewTee(std::shared_ptr<const log::Handler> next) {
  return std::make_shared<Tee>(std::move(next),
                               log::TextFormat({.level = log::LevelDebug, .omit_time = true, .name_notice = true}));
}

std::shared_ptr<const log::Handler> NewDropAssets(std::shared_ptr<const log::Handler> next) {
  return std::make_shared<DropAssets>(std::move(next));
}

}  // namespace sablekit::applog
