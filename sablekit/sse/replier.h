// Ordered, resumable reply streams: the replies to one remote request, numbered and delivered
// strictly in order, one at a time, over the events socket or by HTTP POST to the request's
// publish address. Every reply is kept until the stream is retired, so that a peer that lost
// replies can ask for them again from a given number, possibly at a new publish address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/session/http_client.h"

namespace sablekit::sse {

// A socket that can publish: the events connection.
class Socket {
 public:
  virtual ~Socket() = default;
  // Publishes message (JSON text, sent as it is) on topic; returns how many subscribers the relay
  // delivered it to.
  virtual base::Result<int> Publish(const base::Context& ctx, const std::string& topic, std::string_view message) = 0;
};

inline constexpr std::size_t kDefaultMaxInline = std::size_t{256} << 10;
// The largest number a stream's first reply gets. A first number comes from a peer's resume
// number; this leaves room for any count of replies after it.
inline constexpr std::int64_t kMaxFirstSeq = std::numeric_limits<std::int64_t>::max() / 2;

struct ReplierOptions {
  // The largest data carried in a reply that names a file; longer data goes as a stub.
  std::size_t max_inline = kDefaultMaxInline;
  // How long failed deliveries are retried before the stream pauses until a resume.
  base::Duration retry_for = std::chrono::seconds(120);
  base::Clock* clock = nullptr;    // the real clock when null
  debuglog::Ring* ring = nullptr;  // the process's ring when null
  session::HTTPClientOptions http;
  // Called before each back-off wait, with the reply's number and the wait (for diagnostics); it
  // runs on the delivery task with no lock held.
  std::function<void(std::int64_t seq, base::Duration wait)> on_retry;
};

class Replier;

// A stream published by HTTP to the request's publish info; null when the request has none or it
// lacks URL, JWT or topic. The first reply added gets number `first`, clamped to 0..kMaxFirstSeq.
std::shared_ptr<Replier> NewReplierAt(const protocol::Request& request, std::int64_t first,
                                      ReplierOptions options = {});
// A stream published through the socket on topic, with no HTTP fallback; null without a socket.
std::shared_ptr<Replier> NewSocketReplier(const std::string& id, const std::string& topic, std::int64_t first,
                                          std::shared_ptr<Socket> socket, ReplierOptions options = {});

class Replier : public std::enable_shared_from_this<Replier> {
 public:
  // Retires the stream and waits for its delivery task (promptly: an HTTP call in flight is cut
  // short). A pending RetireAfter is dropped.
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  // Attaches or replaces (null: removes) the preferred carrier. An HTTP stream tries the socket
  // first and falls back to HTTP when the socket fails.
  void SetSocket(std::shared_ptr<Socket> socket);

  void Ack();
  void Page(const std::string& file, const std::string& data);
  void Ping();
  // The last reply: names the file "<id>.json".
  void Final(const std::string& data);

  // Delivers again after sequence number `after` (-1: from the first reply held), never skipping
  // replies not yet delivered; `pub`, when complete, becomes the publish target. Ends a pause.
  void Resume(std::int64_t after, const std::optional<protocol::PublishInfo>& pub = std::nullopt);

  // Ends the stream: later replies are dropped and the delivery task ends, also while paused or
  // backing off.
  void Retire();
  // Retires the stream `d` from now on the stream's clock. The timer holds no reference: a stream
  // dropped before then simply ends.
  void RetireAfter(base::Duration d);

  const std::string& ID() const { return id_; }
  // Replies numbered so far (placeholders below the first number included).
  std::int64_t Len() const;
  // The number of the next reply to deliver.
  std::int64_t Next() const;
  bool Paused() const;
  bool Retired() const;

 private:
  struct Private {};

 public:
  Replier(Private, std::string id, protocol::PublishInfo target, std::shared_ptr<Socket> socket, std::int64_t first,
          ReplierOptions options);

 private:
  void add(std::string_view kind, std::string_view file, std::string_view data);
  void run();
  base::Result<void> deliver(const protocol::PublishInfo& target, const std::shared_ptr<Socket>& socket,
                             const std::string& body);
  base::Result<void> send(const protocol::PublishInfo& target, const std::string& body);
  void start();
  friend std::shared_ptr<Replier> NewReplierAt(const protocol::Request&, std::int64_t, ReplierOptions);
  friend std::shared_ptr<Replier> NewSocketReplier(const std::string&, const std::string&, std::int64_t,
                                                   std::shared_ptr<Socket>, ReplierOptions);

  const std::string id_;
  const ReplierOptions options_;
  base::Clock& clock_;
  debuglog::Ring& ring_;
  base::Context ctx_ = base::Context::Background();  // ends at retirement: cuts sleeps and calls short
  std::function<void()> cancel_;

  mutable std::mutex mu_;
  std::condition_variable cond_;
  protocol::PublishInfo target_;    // guarded by mu_
  std::shared_ptr<Socket> socket_;  // guarded by mu_
  // guarded by mu_; entry i is reply first_ + i. Numbers below first_ are never stored: a peer's
  // resume number must not size a table.
  std::vector<std::shared_ptr<const std::string>> log_;
  std::int64_t first_ = 0;                     // guarded by mu_
  std::int64_t next_ = 0;                      // guarded by mu_
  std::optional<base::MonoTime> fail_since_;   // guarded by mu_
  bool waiting_ = false;                       // guarded by mu_
  bool retired_ = false;                       // guarded by mu_
  // The reply being delivered (-1: none), and whether a resume asked for it while it was on its
  // way: it may have gone to the old target, so it is delivered again.
  std::int64_t in_flight_ = -1;      // guarded by mu_
  bool redeliver_in_flight_ = false;  // guarded by mu_
  std::shared_ptr<base::Timer> retire_timer_;  // guarded by mu_

  std::jthread task_;  // last: joined before the fields above go away
};

}  // namespace sablekit::sse
