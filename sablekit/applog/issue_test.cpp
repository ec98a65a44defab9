#include <gtest/gtest.h>

#include "sablekit/applog/applog.h"
#include "sablekit/base/random.h"
#include "sablekit/log/text.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/logs/log_routes.h"
#include "testing/support/temp_dir.h"

namespace sablekit::applog {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;
using qp_testing::fakeserver::FakeServer;

Options optionsIn(const fs::path& dir) {
  return Options{
      .product = "Quillpost.app", .version = "1.2.3", .dir = dir, .name = "quillpost", .os = "linux", .arch = "amd64"};
}

void restoreDefaultLogger() { log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(log::StderrWriter()))); }

// The log file part of a report's log text: what follows its header line.
std::string tailOf(const std::string& text, std::string* header = nullptr) {
  auto at = text.find("\n----- ");
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at + 1);
  if (header) *header = text.substr(at + 1, end - at - 1);
  return text.substr(end + 1);
}

class ProblemReport : public testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
    routes_ = qp_testing::fakeserver::InstallLogRoutes(*server_);
  }

  void TearDown() override {
    if (logs_) logs_->Close();
    restoreDefaultLogger();
  }

  void setup(Options options) {
    auto logs = applog::Setup(std::move(options));
    ASSERT_TRUE(logs.has_value()) << logs.error().Message();
    logs_ = std::move(*logs);
  }

  base::Result<std::string> submit(std::string_view serverURL, base::OrderedJson state = {{"window", "settings"}}) {
    return logs_->SubmitIssue(base::Context::Background(), serverURL, "scanner jams", state);
  }

  qp_testing::TempDir tmp_;
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<qp_testing::fakeserver::LogRoutes> routes_;
  std::unique_ptr<Logs> logs_;
};

TEST_F(ProblemReport, BeforeSignInGoesToTheGivenServerWithoutCredentials) {
  setup(optionsIn(tmp_.path()));
  logs_->logger.Info("before the report");
  auto receipt = submit(server_->Origin() + "/app/settings?x=1");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  EXPECT_EQ(*receipt, "receipt-1");

  auto issues = routes_->Issues();
  ASSERT_EQ(issues.size(), 1u);
  const auto& issue = issues[0];
  EXPECT_EQ(issue.authorization, "");
  EXPECT_EQ(issue.userAgent, "Quillpost/1.2.3");
  auto request = server_->Requests("POST", "/api/agent/issue").at(0);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  // Keys in the record's order.
  std::vector<std::string> keys;
  auto ordered = base::OrderedJson::parse(request.body);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientTime", "description", "installId", "logs", "orgId", "platform",
                                            "product", "server", "state", "version"}));
  EXPECT_EQ(issue.report["description"], "scanner jams");
  EXPECT_EQ(issue.report["installId"], logs_->installID);
  EXPECT_EQ(issue.report["orgId"], "");
  EXPECT_EQ(issue.report["platform"], "linux/amd64");
  EXPECT_EQ(issue.report["product"], "Quillpost.app");
  EXPECT_EQ(issue.report["server"], server_->Origin());
  EXPECT_EQ(issue.report["state"], (base::Json{{"window", "settings"}}));
  EXPECT_EQ(issue.report["version"], "1.2.3");

  EXPECT_TRUE(issue.logs.starts_with("Quillpost.app v1.2.3 | org not signed in | install ")) << issue.logs;
  std::string header;
  std::string tail = tailOf(issue.logs, &header);
  EXPECT_EQ(header, "----- " + (tmp_ / "quillpost.log").string() + " (last 4096 KiB) -----");
  EXPECT_NE(tail.find("level=INFO msg=\"before the report\"\n"), std::string::npos) << tail;
  EXPECT_NE(ReadFile(tmp_ / "quillpost.log").find("level=INFO msg=\"issue reported\" receipt=receipt-1"),
            std::string::npos);
}

TEST_F(ProblemReport, AfterSignInCarriesTheTokenButNeverLogsIt) {
  setup(optionsIn(tmp_.path()));
  ASSERT_TRUE(logs_->reporter->Configure({.BaseURL = server_->Origin(), .Token = "T0K3N-s3cr3t", .OrgID = "org7"}));
  logs_->logger.Info("calling", {{"auth", "T0K3N-s3cr3t"}, {"url", "https://u:pw@store.example/blob?sig=abc"}});
  auto receipt = submit("https://elsewhere.example");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();

  auto issue = routes_->Issues().at(0);
  EXPECT_EQ(issue.authorization, "T0K3N-s3cr3t");
  EXPECT_EQ(issue.report["server"], server_->Origin()) << "the signed-in server wins";
  EXPECT_EQ(issue.report["orgId"], "org7");
  ASSERT_NE(ReadFile(tmp_ / "quillpost.log").find("T0K3N-s3cr3t"), std::string::npos) << "the file has it";
  EXPECT_EQ(issue.logs.find("T0K3N-s3cr3t"), std::string::npos) << "neither the ring nor the tail sends it";
  EXPECT_EQ(issue.logs.find("sig=abc"), std::string::npos);
  EXPECT_NE(tailOf(issue.logs).find("auth=[redacted] url=\"https://store.example/blob\"\n"), std::string::npos)
      << issue.logs;
}

TEST_F(ProblemReport, FailuresAreWordedForTheUser) {
  struct Case {
    std::string name;
    qp_testing::fakeserver::Fault fault;
    std::string want;  // the error's text, or its start for transport failures
  };
  const Case cases[] = {
      {"too many", {.status = 429}, "too many reports from this computer; try again in a few minutes"},
      {"created is not ok", {.status = 201, .body = R"({"id":"r"})"}, "Vantorium answered HTTP 201"},
      {"server error", {.status = 500}, "Vantorium answered HTTP 500"},
      {"empty id", {.status = 200, .body = R"({"id":""})"}, "Vantorium sent no receipt"},
      {"no JSON", {.status = 200, .body = "thanks"}, "Vantorium sent no receipt"},
      {"dropped", {.drop = true}, "could not reach Vantorium: "},
  };
  setup(optionsIn(tmp_.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    server_->Script("POST", "/api/agent/issue", c.fault);
    auto receipt = submit(server_->Origin());
    ASSERT_FALSE(receipt.has_value());
    EXPECT_TRUE(receipt.error().Message().starts_with(c.want)) << receipt.error().Message();
  }
  auto none = submit("not an address");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no Vantorium server to send the report to");
}

TEST_F(ProblemReport, TheLogTextIsHalvedUntilItCompresses) {
  struct Case {
    std::string name;
    bool incompressible;
    std::string budget;  // the budget the header names
  };
  const Case cases[] = {
      {"plain text fits at once", false, "4096 KiB"},
      // Random bytes do not shrink: 4 MiB, 2 MiB and 1 MiB are too large, 512 KiB fits.
      {"random bytes", true, "512 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    std::string older, current;
    if (c.incompressible) {
      older = base::RandomBytes(5 << 20);
      current = base::RandomBytes(5 << 20);
    } else {
      std::string line = "time=2026-03-01T14:03:07.042Z level=INFO msg=\"a page was scanned\" n=1\n";
      while (older.size() < (5u << 20)) older += line;
      current = older;
    }
    WriteFile(tmp / "quillpost.log.1", older);
    WriteFile(tmp / "quillpost.log", current);
    auto logs = applog::Setup(optionsIn(tmp.path()));
    ASSERT_TRUE(logs.has_value());
    auto receipt = (*logs)->SubmitIssue(base::Context::Background(), server_->Origin(), "", nullptr);
    (*logs)->Close();
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
    auto issue = routes_->Issues().back();
    std::string header;
    std::string tail = tailOf(issue.logs, &header);
    EXPECT_TRUE(header.ends_with("(last " + c.budget + ") -----")) << header;
    EXPECT_LE(issue.report["logs"].get<std::string>().size() / 4 * 3, kIssueMaxCompressed + 3);
    EXPECT_EQ(issue.report["state"], nullptr);
  }
  restoreDefaultLogger();
}

TEST_F(ProblemReport, TheTailTakesTheRotatedFileInFront) {
  struct Case {
    std::string name;
    std::string older;    // quillpost.log.1
    std::string current;  // quillpost.log
    std::size_t budget;
    std::string want;
  };
  const Case cases[] = {
      {"both files fit; nothing is dropped", "old line\n", "new\n", 100, "old line\nnew\n"},
      {"a full budget starts at a whole line", "aaa\nbbb\n", "ccc\n", 10, "bbb\nccc\n"},
      {"the current file alone fills it", "old\n", "xx\nyyyy\n", 6, "yyyy\n"},
      {"a full budget without a line feed is kept", "", "abcdefgh", 4, "efgh"},
      {"no rotated file", "", "only\n", 100, "only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir tmp;
    if (!c.older.empty()) WriteFile(tmp / "quillpost.log.1", c.older);
    WriteFile(tmp / "quillpost.log", c.current);
    Options options = optionsIn(tmp.path());
    options.level = log::LevelError;  // keeps the started record out of the file
    auto logs = applog::Setup(options);
    ASSERT_TRUE(logs.has_value());
    std::string header;
    EXPECT_EQ(tailOf((*logs)->IssueLog(c.budget), &header), c.want);
    EXPECT_TRUE(header.ends_with("(last " + std::to_string(c.budget / 1024) + " KiB) -----")) << header;
    (*logs)->Close();
  }
  restoreDefaultLogger();
}

}  // namespace
}  // namespace sablekit::applog
