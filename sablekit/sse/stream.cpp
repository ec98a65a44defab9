/*
 * Reads server-sent events over HTTP. Stream opens one GET and passes each received chunk to an
 * EventReader, which splits it into lines and joins "data:" fields into events. A Watchdog cancels
 * the request when no line ends within options.idle. Follow calls Stream again and again: it asks
 * hooks.Address for each attempt's URL, reports each end through hooks.OnEnd, and sleeps between
 * attempts using a Backoff that restarts after a long-lived stream.
 */
#include "sablekit/sse/stream.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace sablekit::sse {

// Every call returns the same static object, the one that stream errors wrap.
const base::Error& LineTooLong() {
  static const base::Error e("line too long");
  return e;
}

const base::Error& EventTooLarge() {
  static const base::Error e("event too large");
  return e;
}

base::Duration Backoff::Next() {
  base::Duration now = next_;
  // The wait doubles, then is clamped: with 1 s first and 30 s max, Next returns 1, 2, 4, 8, 16,
  // 30, 30 s.
  next_ = std::min(next_ * 2, max_);
  return now;
}

EventReader::EventReader(std::size_t max_line, std::size_t max_event) : max_line_(max_line), max_event_(max_event) {
  // At most 4 KiB is reserved up front; partial_ grows only as far as an unfinished line needs.
  partial_.reserve(std::min<std::size_t>(4096, max_line));
}

base::Result<std::size_t> EventReader::Feed(std::string_view chunk,
                                            const std::function<void(std::string_view)>& on_event) {
  // Once the reader has failed, every later call returns the first error without looking at the
  // chunk.
  if (failed_) return base::Fail(*failed_);
  std::size_t lines = 0;
  while (!chunk.empty()) {
    std::size_t end = chunk.find('\n');
    std::string_view piece = chunk.substr(0, end);
    // Checked before anything is kept, so a line without end never holds more than the limit.
    if (partial_.size() + piece.size() > max_line_) {
      failed_ = base::Error::WrapAs("line longer than " + std::to_string(max_line_) + " bytes", LineTooLong());
      return base::Fail(*failed_);
    }
    // No newline is left in the chunk, so the tail waits in partial_ until a later chunk ends the
    // line.
    if (end == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    chunk.remove_prefix(end + 1);
    ++lines;
    base::Result<void> r;
    // A line lying wholly inside this chunk is handed on as a view with no copy; only a line split
    // across chunks goes through partial_.
    if (partial_.empty()) {
      r = line(piece, on_event);
    } else {
      partial_.append(piece);
      r = line(partial_, on_event);
      partial_.clear();
    }
    // An error from line() is stored too, so the reader stays failed. The count of lines completed
    // earlier in this chunk is then not returned.
    if (!r) {
      failed_ = r.error();
      return base::Fail(*failed_);
    }
  }
  return lines;
}

base::Result<void> EventReader::line(std::string_view text, const std::function<void(std::string_view)>& on_event) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) {
    // A blank line with nothing collected dispatches nothing, so repeated blank lines never yield
    // empty events.
    if (collected_) {
      if (on_event) on_event(data_);
      data_.clear();
      collected_ = false;
    }
    return {};
  }
  if (!text.starts_with("data:")) return {};  // event, id, retry and comment lines
  text.remove_prefix(5);
  if (text.starts_with(' ')) text.remove_prefix(1);
  // Counts the "\n" that will join this line to earlier ones. With max_event 10, "12345" then
  // "1234" gives 5+1+4 = 10 and passes; a further "1" would need 12 and fails.
  std::size_t grown = data_.size() + (collected_ ? 1 : 0) + text.size();
  if (grown > max_event_) {
    return base::Fail(
        base::Error::WrapAs("event data longer than " + std::to_string(max_event_) + " bytes", EventTooLarge()));
  }
  if (collected_) data_.push_back('\n');
  data_.append(text);
  collected_ = true;
  return {};
}

namespace {

// Cancels the stream when no line arrived for the idle limit. The timer's function keeps the
// state alive on its own, so a timer that fires while the watchdog goes away touches nothing freed.
class Watchdog {
 public:
  Watchdog(base::Clock& clock, base::Duration limit, std::function<void()> cancel)
      : clock_(clock), limit_(limit), state_(std::make_shared<State>()) {
    state_->cancel = std::move(cancel);
  }
  ~Watchdog() { Stop(); }

  // Each call replaces the pending timer, so the limit counts from the latest Restart. mu_
  // serialises Restart and Stop, which may run on different threads.
  void Restart() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    timer_ = clock_.AfterFunc(limit_, [s = state_] {
      // fired is set before cancel is called.
      s->fired = true;
      s->cancel();
    });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    std::atomic<bool> fired = false;
    std::function<void()> cancel;
  };
  base::Clock& clock_;
  const base::Duration limit_;
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::shared_ptr<base::Timer> timer_;  // guarded by mu_
};

std::string seconds(base::Duration d) {
  // Truncates to whole seconds: 90500 ms prints as "90 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

base::Result<void> Stream(const base::Context& ctx, const std::string& url, const std::function<void()>& on_open,
                          const std::function<void(std::string_view data)>& on_data, const StreamOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  debuglog::Ring& ring = options.ring ? *options.ring : debuglog::Process();
  // The request runs under its own cancellable child of ctx. The watchdog can then end it without
  // touching ctx, and an idle end can be told apart from the caller's.
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  Watchdog watchdog(clock, options.idle, cancel);
  // Started before the request, so the wait for connection and headers also counts toward the idle
  // limit.
  watchdog.Restart();

  // No overall limit: the watchdog covers the wait for the answer as well as the silences.
  session::HTTPClient client(base::Duration::zero(), clock, options.http);
  session::HTTPRequest request{.Method = "GET", .URL = url, .Headers = {{"Accept", "text/event-stream"}}};
  // Only the line limit comes from options; the event limit stays at kMaxEvent.
  EventReader reader(options.max_line);
  int status = 0;
  std::optional<base::Error> bad_data;
  session::StreamHandler handler{
      .OnHeaders =
          [&](int s, const session::HTTPHeaders&) {
            status = s;
            // A non-200 status is refused here, before on_open runs; status keeps it for the
            // report below.
            if (s != 200) return false;
            if (on_open) on_open();
            return true;
          },
      .OnData =
          [&](std::string_view chunk) {
            // Restarted before the events are handed on: a line read is proof of life even when
            // the caller then takes long over its events.
            if (chunk.find('\n') != std::string_view::npos) watchdog.Restart();
            auto lines = reader.Feed(chunk, on_data);
            if (!lines) {
              bad_data = lines.error();
              // Returning false stops reading, and the reader's error is kept so it can be
              // reported ahead of whatever client.Stream returns.
              return false;
            }
            return true;
          },
      .ConnectTimeout = base::Duration::zero(),
      .IdleTimeout = base::Duration::zero(),
  };
  auto r = client.Stream(stream_ctx, request, handler);
  // Stopped before Fired is read, so the result is judged on a watchdog that can no longer
  // restart.
  watchdog.Stop();
  // Idle counts only when the caller's ctx has not ended, so a caller's cancel that coincides with
  // the timer is reported as the caller's.
  const bool idle = watchdog.Fired() && !ctx.Done();
  cancel();

  const auto idle_error = [&] {
    return base::Error::WrapAs("event stream: nothing received for " + seconds(options.idle), base::Canceled());
  };
  // Data errors are reported first, whatever client.Stream returned.
  if (bad_data) return base::Wrap("event stream: ", *bad_data);
  if (!r) {
    if (idle) return base::Fail(idle_error());
    return base::Fail(r.error());
  }
  // Also reached when OnHeaders refused the status; the rejection is logged to the debug ring
  // before returning.
  if (status != 200) {
    ring.Event("SSE rejected", "status", status);
    return base::Fail("SSE HTTP " + std::to_string(status));
  }
  // A clean end after ctx ended reports ctx's error instead of success.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (idle) return base::Fail(idle_error());
  return {};
}

void Follow(const base::Context& ctx, const FollowHooks& hooks, const StreamOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  Backoff backoff(kFollowFirstWait, kFollowMaxWait);
  for (int attempt = 0; !ctx.Done(); ++attempt) {
    // Without an Address hook every attempt fails with "no address", and Follow only waits and
    // tries again.
    auto url = hooks.Address ? hooks.Address(ctx, attempt) : base::Result<std::string>(base::Fail("no address"));
    base::Result<void> end;
    if (!url) {
      end = base::Fail(url.error());
    } else {
      base::MonoTime start = clock.Monotonic();
      end = Stream(ctx, *url, hooks.OnOpen, hooks.OnData, options);
      // Only a stream that stayed up past kFollowLongStream restarts the waits. Quick failures
      // keep doubling them: 1, 2 and 4 s after three short attempts.
      if (clock.Since(start) > kFollowLongStream) backoff.Reset();
    }
    // Once ctx has ended, OnEnd is not called for the last attempt.
    if (ctx.Done()) return;
    if (hooks.OnEnd) hooks.OnEnd(end);
    // A false return from Sleep ends Follow without another attempt.
    if (!clock.Sleep(ctx, backoff.Next())) return;
  }
}

}  // namespace sablekit::sse
