// A log handler for tests that keeps every record it is given, with look-ups by message.
//
//   auto records = std::make_shared<qp_testing::LogRecords>();
//   component.Log = sablekit::log::Logger(records);
//   EXPECT_EQ(records->Count("upload failed"), 1);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/log/log.h"

namespace qp_testing {

class LogRecords final : public sablekit::log::Handler, public std::enable_shared_from_this<LogRecords> {
 public:
  bool Enabled(sablekit::log::Level) const override { return true; }
  sablekit::base::Result<void> Handle(const sablekit::log::Record& r) const override;
  std::shared_ptr<const sablekit::log::Handler> WithAttrs(std::vector<sablekit::log::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const sablekit::log::Handler> WithGroup(std::string) const override { return shared_from_this(); }

  // The records with this message, oldest first.
  std::vector<sablekit::log::Record> With(const std::string& message) const;
  int Count(const std::string& message) const;
  // The "error" attribute of every record with this message.
  std::vector<std::string> Errors(const std::string& message) const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<sablekit::log::Record> records_;  // guarded by mu_
};

// An attribute's value as text ("" when absent).
std::string AttrText(const sablekit::log::Record& r, const std::string& key);

}  // namespace qp_testing
