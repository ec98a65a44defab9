#include "sablekit/telemetry/telemetry.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "sablekit/base/json.h"
#include "sablekit/base/url.h"

namespace sablekit::telemetry {

namespace {

constexpr base::Duration kDefaultEvery = std::chrono::seconds(5);
constexpr base::Duration kSendTimeout = std::chrono::seconds(10);

// UTC in RFC 3339 with up to nine fractional digits, trailing zeros dropped, and "Z".
std::string utcTimestamp(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm utc {};
  ::gmtime_r(&secs, &utc);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buf, n);
  if (frac > 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f = digits;
    f.erase(f.find_last_not_of('0') + 1);
    out += f;
  }
  return out + "Z";
}

// How many redirects one send follows, as web clients ordinarily do.
constexpr int kMaxRedirects = 10;

// The address a redirect's Location names, resolved against the address that answered; "" when
// it is not an http or https address.
std::string redirectTarget(const std::string& from, const std::string& location) {
  auto base = base::ParseURL(from);
  auto loc = base::ParseURL(location);
  if (!base || !loc) return "";
  std::string target;
  if (!loc->scheme.empty()) {
    target = location;
  } else if (location.starts_with("//")) {
    target = base->scheme + ":" + location;
  } else if (location.starts_with("/")) {
    target = base->scheme + "://" + base->host + location;
  } else {
    std::string dir = base->raw_path.substr(0, base->raw_path.rfind('/') + 1);
    target = base->scheme + "://" + base->host + (dir.empty() ? "/" : dir) + location;
  }
  auto resolved = base::ParseURL(target);
  if (!resolved || (resolved->scheme != "http" && resolved->scheme != "https") || resolved->host.empty()) return "";
  return target;
}

}  // namespace

Client::Client(Options options)
    : clock_(options.Clock ? *options.Clock : base::RealClock()),
      every_(options.Every > base::Duration::zero() ? options.Every : kDefaultEvery),
      http_(options.HTTP),
      url_(std::move(options.URL)),
      stopCtx_(base::WithCancel(base::Context::Background())) {
  if (!http_) {
    ownHTTP_.emplace(kSendTimeout, clock_);
    http_ = &*ownHTTP_;
  }
  sender_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Client::~Client() {
  sender_.request_stop();
  stopCtx_.second();
  if (sender_.joinable()) sender_.join();
}

void Client::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return scheduled_; })) return;
    }
    if (!clock_.Sleep(stopCtx_.first, every_)) return;
    Flush(stopCtx_.first);
  }
}

void Client::Metric(std::string_view category, std::string_view name, double value) {
  if (category.empty()) return;
  Event event{clock_.Now(), std::string(category) + "/" + std::string(name), value};
  std::lock_guard lock(mu_);
  if (url_.empty() || queue_.size() >= kQueueLimit) return;
  queue_.push_back(std::move(event));
  if (!scheduled_) {
    scheduled_ = true;
    wake_.notify_one();
  }
}

void Client::Duration(std::string_view category, std::string_view name, base::Duration d) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  Metric(category, name, static_cast<double>(micros) / 1000.0);
}

void Client::UploadSpeed(std::string_view category, std::uint64_t bytes, base::Duration d) {
  if (d <= base::Duration::zero()) return;
  double seconds = std::chrono::duration<double>(d).count();
  Metric(category, "upload_speed", static_cast<double>(bytes) * 8 / 1'000'000 / seconds);
}

void Client::Flush(const base::Context& ctx) {
  std::vector<Event> events;
  std::string url;
  {
    std::lock_guard lock(mu_);
    events.swap(queue_);
    url = url_;
    scheduled_ = false;
  }
  if (events.empty() || url.empty()) return;
  base::OrderedJson batch = base::OrderedJson::array();
  for (const auto& e : events) {
    base::OrderedJson payload;
    payload["name"] = e.name;
    payload["value"] = e.value;
    base::OrderedJson item;
    item["timestamp"] = utcTimestamp(e.time);
    item["type"] = "metric";
    item["payload"] = std::move(payload);
    batch.push_back(std::move(item));
  }
  session::HTTPRequest request{
      .Method = "POST",
      .URL = url,
      .Headers = {{"Content-Type", "application/json"}},
      .Body = base::Marshal(batch),
      .MaxBody = 4096,
  };
  // Fire and forget: the answer's status is not looked at, and a failed batch is not retried.
  // Redirects are followed as web clients do: 307 and 308 send the batch again to the new
  // address; 301, 302 and 303 turn the request into a GET without it.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto answer = http_->Do(ctx, request);
    if (!answer) return;
    const int status = answer->StatusCode;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return;
    request.URL = redirectTarget(request.URL, answer->Header("Location"));
    if (request.URL.empty()) return;
    if (status != 307 && status != 308) {
      request.Method = "GET";
      request.Body.clear();
      request.Headers.clear();
    }
  }
}

void Client::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

std::string Client::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string URLFor(std::string_view serverURL) {
  auto parsed = base::ParseURL(serverURL);
  if (!parsed) return "";
  std::string host = parsed->Hostname();
  if (host.empty()) return "";
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view mark : {std::string_view("test"), std::string_view("stage"), std::string_view("localhost"),
                                std::string_view("127.0.0.1"), kHostingDomain}) {
    if (host.find(mark) != std::string::npos) return std::string(kTestURL);
  }
  return std::string(kProductionURL);
}

}  // namespace sablekit::telemetry
