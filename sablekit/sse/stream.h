// Reading the event relay's server-sent-event streams: the "data" field of the event-stream format
// and nothing else of it, with an idle limit and bounded lines, and a loop that reconnects with
// back-off for callers that want one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/session/http_client.h"

namespace sablekit::sse {

// A stream that delivers no line for this long is ended.
inline constexpr base::Duration kIdleLimit = std::chrono::seconds(90);
// The longest line a stream may send; a longer one ends it with LineTooLong().
inline constexpr std::size_t kMaxLine = std::size_t{8} << 20;
// The most data one event may collect over all its lines; more ends the stream with
// EventTooLarge(). Without it a peer could grow one event without bound, line by line.
inline constexpr std::size_t kMaxEvent = std::size_t{16} << 20;

// What stream errors wrap; test with Is().
const base::Error& LineTooLong();    // "line too long"
const base::Error& EventTooLarge();  // "event too large"

// The wait between attempts of something retried: starts at `first`, doubles on every Next up to
// `max`, and starts again after Reset.
class Backoff {
 public:
  Backoff(base::Duration first, base::Duration max) : first_(first), max_(max), next_(first) {}
  // The wait to use now; the following one is twice as long (at most max).
  base::Duration Next();
  void Reset() { next_ = first_; }

 private:
  base::Duration first_;
  base::Duration max_;
  base::Duration next_;
};

// Splits the bytes of an event stream into events. Lines end at "\n" (a "\r" before it is
// dropped); "data:" lines (less "data:" and one blank after it) are collected and an empty line
// hands them, joined by "\n", to the caller as one event. Every other line is ignored. Memory is
// bounded by the line and event limits; after an error the reader refuses everything.
class EventReader {
 public:
  explicit EventReader(std::size_t max_line = kMaxLine, std::size_t max_event = kMaxEvent);

  // Takes the next piece of the stream and calls on_event once per event it completes. Returns
  // how many lines it completed.
  base::Result<std::size_t> Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_event);

 private:
  base::Result<void> line(std::string_view text, const std::function<void(std::string_view)>& on_event);

  std::size_t max_line_;
  std::size_t max_event_;
  std::string partial_;  // the start of a line whose end has not arrived
  std::string data_;     // the data collected for the current event
  bool collected_ = false;
  std::optional<base::Error> failed_;
};

struct StreamOptions {
  base::Clock* clock = nullptr;    // the real clock when null
  debuglog::Ring* ring = nullptr;  // the process's ring when null
  session::HTTPClientOptions http;
  base::Duration idle = kIdleLimit;
  std::size_t max_line = kMaxLine;
};

// Reads one event stream at `url` until it ends, fails, goes idle or ctx ends. on_open (may be
// empty) runs once the server accepted the stream, before anything is read; on_data once per
// complete event with its data. Both run on the calling thread. A stream the server closes cleanly
// gives no error unless ctx ended; a status other than 200 (redirects included: none is followed)
// gives "SSE HTTP <status>"; an idle stream "event stream: nothing received for <n> s", which
// wraps base::Canceled(). An event cut off by the end of the stream is not delivered.
base::Result<void> Stream(const base::Context& ctx, const std::string& url, const std::function<void()>& on_open,
                          const std::function<void(std::string_view data)>& on_data, const StreamOptions& options = {});

// Reconnection for a caller that keeps a stream open for as long as ctx runs.
struct FollowHooks {
  // Called before every attempt with its number (0 for the first); returns the address to read
  // (after renewing credentials, say). An error counts as a failed attempt.
  std::function<base::Result<std::string>(const base::Context& ctx, int attempt)> Address;
  std::function<void()> OnOpen;
  std::function<void(std::string_view data)> OnData;
  // Called after every attempt with how it ended (also when Address failed).
  std::function<void(const base::Result<void>& end)> OnEnd;
};

// The waits between attempts of Follow: 1 s doubling to 30 s; a stream that stayed up longer than
// 60 s starts them again at 1 s.
inline constexpr base::Duration kFollowFirstWait = std::chrono::seconds(1);
inline constexpr base::Duration kFollowMaxWait = std::chrono::seconds(30);
inline constexpr base::Duration kFollowLongStream = std::chrono::seconds(60);

// Reads streams one after another until ctx ends, waiting between attempts on options.clock.
void Follow(const base::Context& ctx, const FollowHooks& hooks, const StreamOptions& options = {});

}  // namespace sablekit::sse
