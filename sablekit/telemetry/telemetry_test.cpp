#include "sablekit/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"

namespace sablekit::telemetry {
namespace {

using namespace std::chrono_literals;
using qp_testing::fakeserver::FakeServer;

// 2026-03-01T14:03:07.042Z
const base::WallTime kStart = base::WallTime(std::chrono::seconds(1'772'373'787) + std::chrono::milliseconds(42));

class TelemetryClient : public testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
  }

  // The HTTP client keeps real time, so the fake clock's only timer is the sender's delay.
  Options options() { return Options{.URL = server_->Origin() + "/telemetry", .HTTP = &http_, .Clock = &clock_}; }

  // The batches the server received, each as its JSON array.
  std::vector<base::Json> batches() const {
    std::vector<base::Json> out;
    for (const auto& r : server_->Requests("POST", "/telemetry")) {
      EXPECT_EQ(r.body.empty(), false);
      out.push_back(base::Json::parse(r.body));
    }
    return out;
  }

  base::FakeClock clock_{kStart};
  session::HTTPClient http_{10s};
  std::unique_ptr<FakeServer> server_;
};

// A moved endpoint keeps its batches: redirects are followed as web clients follow them.
TEST_F(TelemetryClient, FollowsRedirectsToTheEndpoint) {
  struct Case {
    int status;
    std::string location;
    std::string method;  // of the request that reaches "/telemetry"
  };
  const Case cases[] = {
      {308, "/telemetry", "POST"},
      {307, "telemetry", "POST"},
      {308, "<origin>/telemetry", "POST"},
      {301, "/telemetry", "GET"},
  };
  for (const auto& c : cases) {
    server_->ClearFaults();
    std::string location = c.location;
    if (location.starts_with("<origin>")) location = server_->Origin() + location.substr(8);
    server_->Script("POST", "/moved", {.status = c.status, .headers = {{"Location", location}}});
    std::size_t before = server_->Requests(c.method, "/telemetry").size();
    Client client(Options{.URL = server_->Origin() + "/moved", .HTTP = &http_, .Clock = &clock_});
    client.Metric("org7", "scans", 1);
    client.Flush(base::Context::Background());
    auto reached = server_->Requests(c.method, "/telemetry");
    ASSERT_EQ(reached.size(), before + 1) << c.status << " " << c.location;
    if (c.method == "POST") {
      EXPECT_NE(reached.back().body.find("\"org7/scans\""), std::string::npos) << c.status;
    }
  }
}

TEST_F(TelemetryClient, SendsOneBatchAfterTheDelayFromTheFirstMetric) {
  Client client(options());
  client.Metric("org7", "agent_warn_count", 1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(3s);
  client.Metric("org7", "scans", 2.5);
  clock_.Advance(1999ms);
  EXPECT_TRUE(server_->Requests().empty()) << "nothing before the delay";
  clock_.Advance(1ms);
  ASSERT_TRUE(server_->WaitForRequests(1));

  auto requests = server_->Requests("POST", "/telemetry");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(qp_testing::fakeserver::HeaderValue(requests[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(
      requests[0].body,
      R"([{"timestamp":"2026-03-01T14:03:07.042Z","type":"metric","payload":{"name":"org7/agent_warn_count","value":1.0}},)"
      R"({"timestamp":"2026-03-01T14:03:10.042Z","type":"metric","payload":{"name":"org7/scans","value":2.5}}])");

  // The next metric starts a new batch with its own delay.
  client.Metric("0", "later", 3);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(server_->WaitForRequests(2));
  auto all = batches();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].size(), 1u);
  EXPECT_EQ(all[1][0]["payload"]["name"], "0/later");
}

TEST_F(TelemetryClient, TheQueueHoldsAtMost500Metrics) {
  Client client(options());
  for (int i = 0; i < 600; ++i) client.Metric("org", std::string("n").append(std::to_string(i)), i);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(server_->WaitForRequests(1)) << "600 metrics within the delay go out in one request";
  client.Metric("org", "after", 1);
  client.Flush(base::Context::Background());
  auto all = batches();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[0].size(), 500u);
  EXPECT_EQ(all[0][499]["payload"]["name"], "org/n499");
  EXPECT_EQ(all[1][0]["payload"]["name"], "org/after") << "a flush makes room again";
}

TEST_F(TelemetryClient, DropsWithoutCategoryOrEndpoint) {
  Options o = options();
  std::string url = o.URL;
  o.URL = "";
  Client client(o);
  client.Metric("org", "no endpoint", 1);
  client.SetURL(url);
  EXPECT_EQ(client.URL(), url);
  client.Metric("", "no category", 1);
  client.Metric("org", "kept", 1);
  client.Flush(base::Context::Background());
  auto all = batches();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].size(), 1u);
  EXPECT_EQ(all[0][0]["payload"]["name"], "org/kept");

  client.Flush(base::Context::Background());
  EXPECT_EQ(batches().size(), 1u) << "an empty queue sends nothing";
}

TEST_F(TelemetryClient, DurationsAndUploadSpeeds) {
  Client client(options());
  client.Duration("org", "blank_speed", 1'234'567ns);
  client.Duration("org", "ocr_speed", 2s);
  client.UploadSpeed("org", 1'000'000, 2s);
  client.UploadSpeed("org", 1'000'000, 0s);
  client.UploadSpeed("org", 1'000'000, -1s);
  client.Flush(base::Context::Background());
  auto all = batches();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].size(), 3u);
  EXPECT_EQ(all[0][0]["payload"]["value"], 1.234) << "whole microseconds";
  EXPECT_EQ(all[0][1]["payload"]["value"], 2000.0);
  EXPECT_EQ(all[0][2]["payload"]["name"], "org/upload_speed");
  EXPECT_EQ(all[0][2]["payload"]["value"], 4.0);
}

TEST_F(TelemetryClient, AFailedSendIsDropped) {
  server_->Script("POST", "/telemetry", {.status = 500, .times = 1});
  Client client(options());
  client.Metric("org", "lost", 1);
  client.Flush(base::Context::Background());
  client.Metric("org", "next", 1);
  client.Flush(base::Context::Background());
  auto requests = server_->Requests("POST", "/telemetry");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body.find("lost"), std::string::npos) << "not retried";
}

TEST_F(TelemetryClient, ASendThatHangsDoesNotHoldUpTheEnd) {
  server_->Script("POST", "/telemetry", {.hang = true});
  auto start = std::chrono::steady_clock::now();
  {
    Client hanging(options());
    hanging.Metric("org", "stuck", 1);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(5s);
    ASSERT_TRUE(server_->WaitForRequests(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  server_->ReleaseHangs();
}

TEST(TelemetryURLFor, ChoosesTheEndpointByServerHost) {
  struct Case {
    std::string server;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://app.vantorium.example", kProductionURL},
      {"https://APP.Vantorium.example/api/", kProductionURL},
      {"https://test.vantorium.example", kTestURL},
      {"https://Stage-2.vantorium.example", kTestURL},
      {"http://localhost:8080", kTestURL},
      {"http://127.0.0.1:41234", kTestURL},
      {"https://acme.vantoriumapps.example", kTestURL},
      {"https://user:test@app.vantorium.example/?q=test", kProductionURL},
      {"", ""},
      {"not a url", ""},
      {"/relative/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLFor(c.server), c.want) << c.server;
}

}  // namespace
}  // namespace sablekit::telemetry
