// The events WebSocket connection of a paired link: keeps one socket to the server's event
// service up for as long as Run runs (dialling, subscribing, text pings, noticing silence,
// reconnecting with back-off), and turns publishes and subscription changes into numbered
// requests whose acknowledgements say how many listeners a message reached.
//
//   frames out: {"id": n, "sub": [topics]}  {"id": n, "pub": {"topic": t, "message": m}}  ping
//   frames in:  {"id": n, "ok": b, "error": e, "delivered": k}  {"topic": t, "message": m}  pong
//
// A frame in that does not decode is ignored (the first one is logged); the socket stays up.
//
// Error texts never carry the socket token: a "token=" value is masked, addresses are shown as
// scheme, host and path only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"

namespace sablekit::events {

class Wire;
struct Ack;

struct Options {
  // Called at the start of every attempt, under the open time-out; gives the socket address
  // (typically renewing the credentials first). A "token" query parameter is taken out of it
  // and sent as the second subprotocol after "vtm".
  std::function<base::Result<std::string>(const base::Context&)> Dial;
  // The socket token when the address carries none; unset or "": no subprotocol is offered.
  std::function<std::string()> Token;
  // Every topic message (topic, message as JSON text). Called on the reader's thread.
  std::function<void(const std::string& topic, const std::string& message)> OnMessage;
  std::function<void()> OnConnect;                          // each time the socket becomes ready
  std::function<void(const base::Error&)> OnDisconnect;     // each time a ready socket ends
  std::function<void(const base::Error&)> OnConnectFailed;  // after every attempt that did not
  std::optional<log::Logger> Log;                           // unset: log::Default()
  std::string UserAgent;                                    // "": the library's default
  // PEM file of the certificates to trust for wss; "": the system's.
  std::string CAFile;
  std::int64_t ReadLimit = 0;    // largest message accepted; 0: 4 MiB
  base::Clock* Clock = nullptr;  // unset: the real clock
};

// The fixed timings of every connection.
struct Timings {
  base::Duration open = std::chrono::seconds(10);  // Dial plus the handshake
  base::Duration ack = std::chrono::seconds(10);   // acknowledgement; base of the write limit
  base::Duration ping = std::chrono::seconds(30);  // keep-alive interval
  base::Duration dead = std::chrono::seconds(75);  // silence after which the socket is given up
  base::Duration backoff_max = std::chrono::seconds(30);
  base::Duration stable = std::chrono::seconds(60);  // an attempt this long resets the back-off
};

inline constexpr std::int64_t kDefaultReadLimit = 4 << 20;

// A message that is already JSON text; published unchanged.
struct RawJSON {
  std::string text;
};

class Conn {
 public:
  explicit Conn(Options options);
  // Ends the background subscription changes and joins them. Run must have returned.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Keeps the connection up until ctx ends; returns only then.
  void Run(const base::Context& ctx);

  // Adds topics to the set. Those not yet in it are subscribed at once in the background when a
  // socket is up; the whole set is subscribed again on every new socket.
  void Subscribe(const std::vector<std::string>& topics);

  // Publishes message on topic and gives the number of receivers. Fails at once with
  // "events: not connected" without a socket; never waits for a reconnection.
  base::Result<int> Publish(const base::Context& ctx, const std::string& topic, const base::Json& message);
  // The same with a message that is JSON text already (checked, then sent byte for byte).
  base::Result<int> Publish(const base::Context& ctx, const std::string& topic, const RawJSON& message);

 private:
  struct Slot;
  struct Signals;
  struct Task;
  struct AttemptEnd {
    base::Error error;
    int close_code = 0;
  };

  AttemptEnd session(const base::Context& ctx);
  void read(const std::shared_ptr<Wire>& wire, const std::shared_ptr<Signals>& signals);
  base::Result<Ack> request(const base::Context& ctx, const std::shared_ptr<Wire>& wire,
                            const std::function<std::string(std::int64_t id)>& frame);
  base::Result<void> write(const base::Context& ctx, const std::shared_ptr<Wire>& wire, std::string_view frame);
  void drop(const std::shared_ptr<Wire>& wire);
  // Ends the connection: with a close frame when no write is under way, else at once.
  void close(const std::shared_ptr<Wire>& wire, int code);
  base::Result<int> publish(const base::Context& ctx, const std::string& topic, std::string message_json);
  void reapTasks();
  const log::Logger& logger() const { return log_; }

  const Options options_;
  const Timings timings_;
  base::Clock& clock_;
  const log::Logger log_;
  base::Context life_ = base::Context::Background();  // ends in the destructor: background tasks stop
  std::function<void()> end_life_;
  std::atomic<std::int64_t> next_id_{0};  // request ids, shared by every socket of this connection
  std::atomic<bool> ignored_logged_{false};  // a frame that does not decode was logged

  mutable std::mutex mu_;
  std::shared_ptr<Wire> current_;                          // guarded by mu_
  std::set<std::string> topics_;                           // guarded by mu_
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;  // guarded by mu_
  std::int64_t ready_ = 0;                                 // guarded by mu_
  std::timed_mutex write_mu_;                              // keeps frames whole and in order; held while one is written

  std::mutex tasks_mu_;
  std::vector<std::unique_ptr<Task>> tasks_;  // guarded by tasks_mu_
};

// "events: not connected": no socket, or it went away while a request waited.
const base::Error& NotConnected();
// "events: forbidden": the service refused the topic.
const base::Error& Forbidden();

// A new connection: fixed timings, no socket, no topics.
std::unique_ptr<Conn> New(Options options);

// True when err is, or wraps, a failed certificate check because the certificate has expired or
// is not yet valid, which in practice means this computer's clock is wrong.
bool ClockSkewed(const base::Error& err);

}  // namespace sablekit::events
