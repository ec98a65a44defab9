// Errors as values. An Error is a chain of nodes: each wrap adds a prefix in front of its cause.
// A sentinel is an Error made once and returned as the very value; Is() recognises it through
// any number of wraps because identity is the node, not the text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace sablekit::base {

// Extra, typed information an error can carry (an HTTP status, a user-facing mark). Kinds derive
// from it; Error::As<T>() finds the nearest one along the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with this text.
  explicit Error(std::string message);
  // A new error with this text and a typed detail.
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // An error from a system error code, Go-style: "<op> <path>: <strerror>".
  static Error FromErrno(int err, std::string_view op, std::string_view path = {});
  static Error FromErrorCode(std::error_code ec, std::string_view op, std::string_view path = {});

  // Wraps `cause` with a prefix; the text becomes prefix + cause's text ("decode page: " + cause).
  static Error Wrap(std::string prefix, const Error& cause);
  // Wraps `cause` under a different text while keeping it findable by Is/As.
  static Error WrapAs(std::string message, const Error& cause);

  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // True when `target` (by identity) is this error or any error it wraps.
  bool Is(const Error& target) const;

  // The system error code of the nearest error made from one; a default code when none.
  std::error_code Code() const;
  // True when the error, or one it wraps, is "no such file or directory".
  bool IsNotExist() const;

  // The nearest typed detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  // The error this one wraps, if any.
  std::optional<Error> Cause() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;  // never null
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Wrap(std::string prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(prefix), cause));
}

}  // namespace sablekit::base
