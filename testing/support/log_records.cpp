/*
 * Keeps every log record handed to the handler under a mutex and answers queries by exact message.
 * With copies out the matching records, and Count and Errors build on it. AttrText renders one
 * attribute of a record as text.
 */
#include "testing/support/log_records.h"

namespace qp_testing {

namespace log = sablekit::log;

sablekit::base::Result<void> LogRecords::Handle(const log::Record& r) const {
  std::lock_guard lock(mu_);
  // Handle is const in the interface, which is why records_ and mu_ are mutable.
  records_.push_back(r);
  return {};
}

std::vector<log::Record> LogRecords::With(const std::string& message) const {
  std::lock_guard lock(mu_);
  std::vector<log::Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

int LogRecords::Count(const std::string& message) const { return static_cast<int>(With(message).size()); }

std::vector<std::string> LogRecords::Errors(const std::string& message) const {
  std::vector<std::string> out;
  // A record with several "error" attributes adds each of them, in order.
  for (const auto& r : With(message)) {
    for (const auto& a : r.attrs) {
      if (a.key == "error") out.push_back(a.value.String());
    }
  }
  return out;
}

std::string AttrText(const log::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    // Only the first attribute with the key is rendered; kinds not listed here give "?".
    switch (a.value.kind()) {
      case log::Value::Kind::String:
      case log::Value::Kind::Error:
        return a.value.String();
      case log::Value::Kind::Int64:
        return std::to_string(a.value.Int64());
      case log::Value::Kind::Uint64:
        return std::to_string(a.value.Uint64());
      case log::Value::Kind::Bool:
        return a.value.Bool() ? "true" : "false";
      default:
        return "?";
    }
  }
  return "";
}

}  // namespace qp_testing
