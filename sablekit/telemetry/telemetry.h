// The telemetry client: numeric metrics (counts, durations, upload speeds, warning and error
// counts) collected in memory and sent in small batches to a telemetry endpoint. Fire and forget:
// recording never waits for the network, a full queue drops, and a failed send is not retried.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/session/http_client.h"

namespace sablekit::telemetry {

inline constexpr std::string_view kProductionURL = "https://telemetry.vantorium.example/telemetry";
inline constexpr std::string_view kTestURL = "https://telemetry-test.vantorium.example/telemetry";
// The domain under which the web application's hosted instances run; they report as tests.
inline constexpr std::string_view kHostingDomain = "vantoriumapps.example";

inline constexpr std::size_t kQueueLimit = 500;

struct Options {
  std::string URL;                            // the endpoint; empty drops every metric
  base::Duration Every{0};                    // from the first queued metric to the send; 5 s when zero or less
  const session::HTTPClient* HTTP = nullptr;  // when none, a client with a 10-second time-out
  base::Clock* Clock = nullptr;               // the real clock when none
};

class Client {
 public:
  explicit Client(Options options);
  // Stops the sender; metrics still queued are dropped (an exit never waits for telemetry).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues category + "/" + name = value, stamped with the current time. Nothing for an empty
  // category, an empty endpoint or a full queue (500 metrics). The first metric of a batch starts
  // the delay after which the batch is sent.
  void Metric(std::string_view category, std::string_view name, double value);
  // The duration in milliseconds, to the microsecond.
  void Duration(std::string_view category, std::string_view name, base::Duration d);
  // "upload_speed" in megabits per second; nothing when d is not positive.
  void UploadSpeed(std::string_view category, std::uint64_t bytes, base::Duration d);

  // Sends what is queued now as one JSON array, following redirects as web clients do. Failures
  // drop the batch.
  void Flush(const base::Context& ctx);

  void SetURL(std::string url);
  std::string URL() const;

 private:
  struct Event {
    base::WallTime time;
    std::string name;
    double value;
  };

  void run(std::stop_token stop);

  base::Clock& clock_;
  const base::Duration every_;
  const session::HTTPClient* http_;
  std::optional<session::HTTPClient> ownHTTP_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::string url_;                                          // guarded by mu_
  std::vector<Event> queue_;                                 // guarded by mu_
  bool scheduled_ = false;                                   // guarded by mu_; a delayed send is due
  std::pair<base::Context, std::function<void()>> stopCtx_;  // ends the sender's wait at shutdown
  std::jthread sender_;                                      // last: started after everything it uses
};

// The endpoint that fits a signed-in server: the test endpoint for test, staging, local and hosted
// servers, the production one otherwise; "" when the address has no host.
std::string URLFor(std::string_view serverURL);

}  // namespace sablekit::telemetry
