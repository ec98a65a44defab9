// The messages exchanged with paired peers and the server's event service, and the random
// identifiers of server calls, upload jobs and scans.
//
// Messages are written as base::OrderedJson, keys in the order each record lists them: peers and
// the server see the same bytes every time. Reading takes keys in any order.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"

namespace sablekit::protocol {

// A peer's message that cannot be decoded: bad JSON, a key of the wrong kind, a missing or
// ill-typed argument. Every such error wraps this value; test with Is().
const base::Error& Malformed();  // "malformed request"

// Where replies and events are published. Every key is always written.
struct PublishInfo {
  std::string URL;           // "url": the event service's publish address
  std::string JWT;           // "jwt": bearer credential for it
  std::string Topic;         // "topic"
  std::int64_t Version = 0;  // "v"

  bool operator==(const PublishInfo&) const = default;
};

// A request from a paired peer. Decoded only with ParseRequest, which keeps the arguments' text.
struct Request {
  std::string ID;                      // "id"
  std::string Method;                  // "method"
  std::vector<std::string> Args;       // "args", omitted when empty: each argument's JSON text as received
  std::optional<PublishInfo> Pub;      // "pub", omitted when absent
  std::optional<std::int64_t> Resume;  // "resume", omitted when absent: last sequence number received
};

// One reply or event message on a topic. Every key is always written.
struct Event {
  std::string ID;        // "id": the request id, or an event's name
  std::int64_t Seq = 0;  // "seq"
  std::string Kind;      // "kind"
  std::string File;      // "file"
  std::string Data;      // "data": JSON text
  bool Stub = false;     // "stub"

  bool operator==(const Event&) const = default;
};

// The content of a reply that reports a failure: {"Msg": text}.
struct ErrorReply {
  std::string Msg;
};

// A fresh 32-character lower-case hexadecimal identifier from 16 random bytes.
std::string ID();

// Reading: whole-number members must be written without fraction or exponent and fit 64 bits; a
// member of the wrong kind throws nlohmann's type_error naming the key. A Request is read only by
// ParseRequest.
void to_json(base::OrderedJson& j, const PublishInfo& p);
void from_json(const base::Json& j, PublishInfo& p);
// An argument that is not valid JSON text is written as null.
void to_json(base::OrderedJson& j, const Request& r);
void to_json(base::OrderedJson& j, const Event& e);
void from_json(const base::Json& j, Event& e);
void to_json(base::OrderedJson& j, const ErrorReply& e);
void from_json(const base::Json& j, ErrorReply& e);

// A request decoded from JSON text. Each argument keeps its text byte for byte as it appeared in
// `text`. Errors wrap Malformed(): text that is not one JSON object, "id" or "method" not text,
// "args" not an array, "pub" not an object (or with members of the wrong kind), "resume" not a
// whole number in range. Unknown keys are ignored.
base::Result<Request> ParseRequest(std::string_view text);

namespace detail {
base::Error missingArgument(const Request& request, std::size_t i);
base::Error badArgument(const Request& request, std::size_t i, std::string why);
// How `v` shows in an error: numbers and flags as written, anything else by its kind only.
std::string describe(const base::Json& v);
// Why `v` is not a whole number in [lo, hi]; empty when it is one.
std::string wholeNumberProblem(const base::Json& v, std::intmax_t lo, std::uintmax_t hi);
}  // namespace detail

// The argument at zero-based position i, decoded as T. JSON null gives T's zero value. A numeric
// T takes only a number, and an integer T only a whole number that fits it (true and 1.9 are refused,
// not taken as 1).
// Errors, both wrapping Malformed(): "<method>: missing argument <i>" and
// "<method> argument <i>: <decoder's error>".
template <class T>
base::Result<T> Arg(const Request& request, std::size_t i) {
  if (i >= request.Args.size()) return base::Fail(detail::missingArgument(request, i));
  auto value = base::ParseJson(request.Args[i]);
  if (!value) return base::Fail(detail::badArgument(request, i, value.error().Message()));
  if (value->is_null()) return T{};
  // The decoder would also turn true into 1 and 1.9 into 1.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto problem = detail::wholeNumberProblem(*value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!problem.empty()) return base::Fail(detail::badArgument(request, i, std::move(problem)));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value->is_number()) {
      return base::Fail(detail::badArgument(request, i, "want a number, got " + detail::describe(*value)));
    }
  }
  try {
    return value->template get<T>();
  } catch (const base::Json::exception& e) {
    return base::Fail(detail::badArgument(request, i, e.what()));
  }
}

}  // namespace sablekit::protocol
