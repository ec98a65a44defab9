// The messages exchanged with paired peers and the server's event service, and the random
// identifiers of server calls, upload jobs and scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"

namespace sablekit::protocol {

// Where replies and events are published. Every key is always written.
struct PublishInfo {
  std::string URL;      // "url": the event service's publish address
  std::string JWT;      // "jwt": bearer credential for it
  std::string Topic;    // "topic"
  std::int64_t Version = 0;  // "v"

  bool operator==(const PublishInfo&) const = default;
};

// A request from a paired peer.
struct Request {
  std::string ID;                   // "id"
  std::string Method;               // "method"
  std::vector<std::string> Args;    // "args", omitted when empty: each argument's JSON text, read with Arg
  std::optional<PublishInfo> Pub;   // "pub", omitted when absent
  std::optional<std::int64_t> Resume;  // "resume", omitted when absent: last sequence number received
};

// One reply or event message on a topic. Every key is always written.
struct Event {
  std::string ID;    // "id": the request id, or an event's name
  std::int64_t Seq = 0;  // "seq"
  std::string Kind;  // "kind"
  std::string File;  // "file"
  std::string Data;  // "data": JSON text
  bool Stub = false;  // "stub"

  bool operator==(const Event&) const = default;
};

// The content of a reply that reports a failure: {"Msg": text}.
struct ErrorReply {
  std::string Msg;
};

// A fresh 32-character lower-case hexadecimal identifier from 16 random bytes.
std::string ID();

void to_json(base::Json& j, const PublishInfo& p);
void from_json(const base::Json& j, PublishInfo& p);
void to_json(base::Json& j, const Request& r);
void from_json(const base::Json& j, Request& r);
void to_json(base::Json& j, const Event& e);
void from_json(const base::Json& j, Event& e);
void to_json(base::Json& j, const ErrorReply& e);
void from_json(const base::Json& j, ErrorReply& e);

// A request decoded from JSON text; a clear error for malformed text or keys of the wrong kind.
base::Result<Request> ParseRequest(std::string_view text);

namespace detail {
base::Error missingArgument(const Request& request, std::size_t i);
base::Error badArgument(const Request& request, std::size_t i, const char* why);
}  // namespace detail

// The argument at zero-based position i, decoded as T. JSON null gives T's zero value.
// Errors: "<method>: missing argument <i>" and "<method> argument <i>: <decoder's error>".
template <class T>
base::Result<T> Arg(const Request& request, std::size_t i) {
  if (i >= request.Args.size()) return base::Fail(detail::missingArgument(request, i));
  auto value = base::ParseJson(request.Args[i]);
  if (!value) return base::Fail(detail::badArgument(request, i, value.error().what()));
  if (value->is_null()) return T{};
  try {
    return value->template get<T>();
  } catch (const base::Json::exception& e) {
    return base::Fail(detail::badArgument(request, i, e.what()));
  }
}

}  // namespace sablekit::protocol
