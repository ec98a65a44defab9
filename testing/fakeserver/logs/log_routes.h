// The fake server's diagnostics endpoints: the batch and single-line agent-log endpoints, problem
// reports and the telemetry endpoint. Each records what it received, decoded, in a state the test
// reads. Faults come from FakeServer::Script on the same paths (a 404 on the batch endpoint makes
// it look missing, a hang holds a sender, a 429 refuses a report).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

inline constexpr const char* kLogBatchPath = "/api/agent/logs";
inline constexpr const char* kLogLinePath = "/api/agent/log/";  // followed by the level word
inline constexpr const char* kIssuePath = "/api/agent/issue";
inline constexpr const char* kTelemetryPath = "/telemetry";

struct LogLine {
  std::string level;  // "debug", "info", "warn" or "error"
  std::string msg;
  bool batch = false;       // came in a batch, not on the single-line endpoint
  std::size_t request = 0;  // the request it came in, numbered from 1 across both endpoints
  std::string userAgent;
};

struct Issue {
  sablekit::base::Json report;  // the body as received
  std::string logs;             // its "logs", Base64-decoded and gunzipped
  std::string authorization;    // the header, "" when absent
  std::string userAgent;
  std::string receipt;  // the id answered
};

// What the routes received. Every operation may be called from any thread.
class LogRoutes {
 public:
  std::vector<LogLine> Lines() const;
  // Blocks (in real time, up to `limit`) until at least n lines arrived. False on time-out.
  bool WaitForLines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::vector<Issue> Issues() const;
  // Every telemetry event received, in order, over all batches.
  std::vector<sablekit::base::Json> Metrics() const;
  // The number of events of each telemetry request, in order.
  std::vector<std::size_t> MetricBatches() const;

  // The receipt the next problem report is answered with ("" answers a report without one).
  void SetNextReceipt(std::string receipt);

 private:
  friend std::shared_ptr<LogRoutes> InstallLogRoutes(FakeServer& server);
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;                 // guarded by mu_
  std::size_t requests_ = 0;                   // guarded by mu_; log requests received
  std::vector<Issue> issues_;                  // guarded by mu_
  std::vector<sablekit::base::Json> metrics_;  // guarded by mu_
  std::vector<std::size_t> metricBatches_;     // guarded by mu_
  std::optional<std::string> nextReceipt_;     // guarded by mu_; none: "receipt-<n>"
};

// Installs the routes on `server`; the state lives as long as the returned handle or the server.
std::shared_ptr<LogRoutes> InstallLogRoutes(FakeServer& server);

// The text of a report's "logs": Base64, then gzip.
sablekit::base::Result<std::string> DecodeReportLogs(std::string_view logs);

}  // namespace qp_testing::fakeserver
