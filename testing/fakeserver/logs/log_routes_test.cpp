#include "testing/fakeserver/logs/log_routes.h"

#include <gtest/gtest.h>

#include "sablekit/session/http_client.h"

namespace qp_testing::fakeserver {
namespace {

namespace base = sablekit::base;
namespace session = sablekit::session;
using namespace std::chrono_literals;

class LogRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
    routes_ = InstallLogRoutes(*server_);
  }

  int post(const std::string& path, std::string body) {
    auto answer = http_.Do(base::Context::Background(),
                           {.Method = "POST", .URL = server_->Origin() + path, .Body = std::move(body)});
    EXPECT_TRUE(answer.has_value());
    return answer ? answer->StatusCode : 0;
  }

  session::HTTPClient http_{10s};
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<LogRoutes> routes_;
};

TEST_F(LogRoutesTest, RecordsWellFormedLinesAndRefusesTheRest) {
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/api/agent/logs", R"({"logs":[{"level":"info","msg":"a"},{"level":"warn","msg":"b"}]})", 200},
      {"/api/agent/log/error", "msg=c+d%26e%3Df", 200},
      {"/api/agent/logs", R"({"logs":"not a list"})", 400},
      {"/api/agent/logs", R"({"logs":[{"level":"info"}]})", 400},
      {"/api/agent/logs", "not json", 400},
      {"/api/agent/log/notice", "msg=x", 404},
      {"/api/agent/log/info", "message=x", 400},
      {"/api/agent/log/info", "msg=%zz", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), c.status) << c.path << " " << c.body;
  auto lines = routes_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].msg, "a");
  EXPECT_TRUE(lines[0].batch);
  EXPECT_EQ(lines[1].request, 1u);
  EXPECT_EQ(lines[2].level, "error");
  EXPECT_EQ(lines[2].msg, "c d&e=f");
  EXPECT_FALSE(lines[2].batch);
  EXPECT_EQ(lines[2].request, 2u);
}

TEST_F(LogRoutesTest, ReportsNeedLogsThatDecode) {
  // "hello" gzip'd and Base64-encoded.
  const std::string logs = "H4sIAAAAAAAAA8tIzcnJBwCGphA2BQAAAA==";
  ASSERT_EQ(DecodeReportLogs(logs).value_or("?"), "hello");
  EXPECT_FALSE(DecodeReportLogs("aGVsbG8=").has_value()) << "Base64 of plain text";
  EXPECT_FALSE(DecodeReportLogs("%%%").has_value());

  EXPECT_EQ(post("/api/agent/issue", R"({"logs":")" + logs + R"("})"), 200);
  EXPECT_EQ(post("/api/agent/issue", R"({"logs":"aGVsbG8="})"), 400);
  routes_->SetNextReceipt("");
  EXPECT_EQ(post("/api/agent/issue", R"({"logs":")" + logs + R"("})"), 200);
  auto issues = routes_->Issues();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].logs, "hello");
  EXPECT_EQ(issues[0].receipt, "receipt-1");
  EXPECT_EQ(issues[1].receipt, "");
}

TEST_F(LogRoutesTest, TelemetryKeepsEventsAndBatchSizes) {
  EXPECT_EQ(post("/telemetry", R"([{"type":"metric"},{"type":"metric"}])"), 200);
  EXPECT_EQ(post("/telemetry", R"([{"type":"metric"}])"), 200);
  EXPECT_EQ(post("/telemetry", R"({"type":"metric"})"), 400);
  EXPECT_EQ(routes_->MetricBatches(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(routes_->Metrics().size(), 3u);
}

}  // namespace
}  // namespace qp_testing::fakeserver
