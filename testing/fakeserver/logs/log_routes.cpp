#include "testing/fakeserver/logs/log_routes.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "sablekit/base/url.h"

namespace qp_testing::fakeserver {

namespace base = sablekit::base;

std::vector<LogLine> LogRoutes::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogRoutes::WaitForLines(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

std::vector<Issue> LogRoutes::Issues() const {
  std::lock_guard lock(mu_);
  return issues_;
}

std::vector<base::Json> LogRoutes::Metrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

std::vector<std::size_t> LogRoutes::MetricBatches() const {
  std::lock_guard lock(mu_);
  return metricBatches_;
}

void LogRoutes::SetNextReceipt(std::string receipt) {
  std::lock_guard lock(mu_);
  nextReceipt_ = std::move(receipt);
}

base::Result<std::string> DecodeReportLogs(std::string_view logs) {
  if (logs.size() % 4 != 0) return base::Fail("logs: not Base64");
  std::string packed(logs.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(packed.data()),
                          reinterpret_cast<const unsigned char*>(logs.data()), static_cast<int>(logs.size()));
  if (n < 0) return base::Fail("logs: not Base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = logs.ends_with("==") ? 2 : logs.ends_with("=") ? 1 : 0;
  packed.resize(static_cast<std::size_t>(n) - pad);

  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::Fail("logs: cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("logs: not gzip");
  return out;
}

std::shared_ptr<LogRoutes> InstallLogRoutes(FakeServer& server) {
  auto state = std::make_shared<LogRoutes>();
  auto badRequest = [](std::string why) { return Response{.status = 400, .body = std::move(why)}; };

  server.Route("POST", kLogBatchPath, [state, badRequest](const Request& r, const Params&) {
    auto body = base::ParseJson(r.body);
    if (!body || !body->is_object() || !body->contains("logs") || !(*body)["logs"].is_array()) {
      return badRequest("want {\"logs\": [...]}");
    }
    std::vector<LogLine> got;
    for (const auto& l : (*body)["logs"]) {
      if (!l.is_object() || !l.contains("level") || !l.contains("msg") || !l["level"].is_string() ||
          !l["msg"].is_string()) {
        return badRequest("each line needs \"level\" and \"msg\"");
      }
      got.push_back({.level = l["level"], .msg = l["msg"], .batch = true, .userAgent = r.Header("User-Agent")});
    }
    {
      std::lock_guard lock(state->mu_);
      ++state->requests_;
      for (auto& l : got) {
        l.request = state->requests_;
        state->lines_.push_back(std::move(l));
      }
    }
    state->changed_.notify_all();
    return JsonResponse(base::Json::object());
  });

  server.Route("POST", std::string(kLogLinePath) + "{level}", [state, badRequest](const Request& r, const Params& p) {
    const std::string& level = p.at("level");
    if (level != "debug" && level != "info" && level != "warn" && level != "error") {
      return Response{.status = 404, .body = "no such level"};
    }
    if (!r.body.starts_with("msg=") || r.body.find('&') != std::string::npos) return badRequest("want msg=...");
    auto msg = base::Unescape(std::string_view(r.body).substr(4), true);
    if (!msg) return badRequest("msg is not form-encoded");
    {
      std::lock_guard lock(state->mu_);
      state->lines_.push_back(
          {.level = level, .msg = *msg, .request = ++state->requests_, .userAgent = r.Header("User-Agent")});
    }
    state->changed_.notify_all();
    return Response{.status = 200};
  });

  server.Route("POST", kIssuePath, [state, badRequest](const Request& r, const Params&) {
    auto body = base::ParseJson(r.body);
    if (!body || !body->is_object() || !body->contains("logs") || !(*body)["logs"].is_string()) {
      return badRequest("want a report with \"logs\"");
    }
    auto logs = DecodeReportLogs((*body)["logs"].get<std::string>());
    if (!logs) return badRequest(logs.error().Message());
    std::string receipt;
    {
      std::lock_guard lock(state->mu_);
      receipt = state->nextReceipt_.value_or("receipt-" + std::to_string(state->issues_.size() + 1));
      state->nextReceipt_.reset();
      state->issues_.push_back({.report = *body,
                                .logs = *logs,
                                .authorization = r.Header("Authorization"),
                                .userAgent = r.Header("User-Agent"),
                                .receipt = receipt});
    }
    return JsonResponse({{"id", receipt}});
  });

  server.Route("POST", kTelemetryPath, [state, badRequest](const Request& r, const Params&) {
    auto body = base::ParseJson(r.body);
    if (!body || !body->is_array()) return badRequest("want a JSON array");
    std::lock_guard lock(state->mu_);
    state->metricBatches_.push_back(body->size());
    for (const auto& e : *body) state->metrics_.push_back(e);
    return Response{.status = 200};
  });
  return state;
}

}  // namespace qp_testing::fakeserver
