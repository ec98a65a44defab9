#include "sablekit/base/error.h"

#include <cerrno>
#include <cstring>

namespace sablekit::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {}})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail), {}})) {}

Error Error::FromErrorCode(std::error_code ec, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ec.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, ec}));
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  return FromErrorCode(std::error_code(err, std::generic_category()), op, path);
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(prefix) + cause.Message(), cause.node_, nullptr, {}}));
}

Error Error::WrapAs(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr, {}}));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::IsNotExist() const { return Code() == std::errc::no_such_file_or_directory; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace sablekit::base
