/*
 * Tests the remote log reporter against a fake HTTP server. Records logged through the fixture's
 * Logger go to the handler the Reporter hands out, and are held until Configure supplies a
 * session. After that a sender posts them in batches, once the fake clock ends its batch wait or
 * Close drains the queue. Each test moves the fake clock or calls Close, then checks the lines the
 * log routes recorded: their request number, level word, user agent and the text from "level=" on.
 * The reporter's own warnings go to a MemoryWriter, so a test can tell delivery failures from
 * silence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sablekit/log/text.h"
#include "sablekit/remotelog/remotelog.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/logs/log_routes.h"

namespace sablekit::remotelog {
namespace {

using namespace std::chrono_literals;
using qp_testing::fakeserver::FakeServer;
using qp_testing::fakeserver::LogLine;
using qp_testing::fakeserver::LogRoutes;

// Lines kept in memory: the reporter's own warnings.
class MemoryWriter final : public log::Writer {
 public:
  // The lock is there because the reporter can write its warnings while the test thread reads
  // Text(); every write succeeds.
  base::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return {};
  }
  // Returns a copy, so the caller reads it without holding mu_.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

class RemoteLogReporter : public testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::Start();
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
    routes_ = qp_testing::fakeserver::InstallLogRoutes(*server_);
    // clock_ and http_ are declared before reporter_, so they outlive it; the reporter keeps only
    // their addresses.
    reporter_ = Reporter::New({
        .product = "Quillpost.app",
        .version = "1.2.3",
        .local = log::Logger(std::make_shared<log::TextHandler>(warnings_)),
        .clock = &clock_,
        .http = &http_,
    });
    // The identity follows the org inside the brackets of every line's prefix, as in
    // "Quillpost.app v1.2.3[org7 abcd1234 linux/amd64]".
    reporter_->SetIdentity("abcd1234 linux/amd64");
    // No local handler is chained here, unlike in PassesRecordsToTheLocalHandlerFromItsLevel, so
    // records only reach the reporter.
    logger_.emplace(reporter_->Handler(nullptr));
  }

  void TearDown() override {
    // A sender held by a hanging answer would hold up the reporter's end.
    server_->ReleaseHangs();
    // The reporter ends while server_ is still alive;
    // FallsBackToSingleLinesWhenTheBatchEndpointIsMissing also calls this by hand.
    reporter_.reset();
  }

  // LinesKeepTheServerTheyWereQueuedFor passes a second token, to see which one gets redacted.
  session::Session sessionFor(const FakeServer& server, std::string token = "T0K3N-s3cr3t") const {
    return session::Session{.BaseURL = server.Origin(), .Token = std::move(token), .OrgID = "org7"};
  }

  // Lets the sender's batch wait run out once the sender is waiting on it.
  void endBatchWait() {
    // Waiting for the timer first matters: an Advance made before the sender sets its timer would
    // not end that timer's wait.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kBatchWait);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : routes_->Lines()) out.push_back(l.msg);
    return out;
  }

  // The record's text as the server gets it, from "level=".
  static std::string textOf(const std::string& line) {
    // For "Quillpost.app v1.2.3[org7 …] - time=… level=WARN msg=slow" this gives "level=WARN
    // msg=slow", which leaves out the prefix and the time field.
    auto at = line.find(" - time=");
    EXPECT_NE(at, std::string::npos) << line;
    auto level = line.find(" level=", at);
    // A missing level gives "", so the caller's EXPECT_EQ fails and shows the line rather than
    // throwing.
    return level == std::string::npos ? "" : line.substr(level + 1);
  }

  base::FakeClock clock_;
  session::HTTPClient http_{5s};  // real time: the fake clock's timers are the reporter's alone
  std::shared_ptr<MemoryWriter> warnings_ = std::make_shared<MemoryWriter>();
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<LogRoutes> routes_;
  std::shared_ptr<Reporter> reporter_;
  std::optional<log::Logger> logger_;
};

TEST_F(RemoteLogReporter, SendsNoticeAndAboveInOneBatchAfterTheWait) {
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  // Debug and Info are below NOTICE and never reach the server; only the four records from Notice
  // up are expected.
  logger_->Debug("debug");
  logger_->Info("info");
  logger_->Notice("signed in", {{"org", "org7"}});
  // Level 3 prints as INFO+3 and is still sent under the "info" word; level 5 prints as WARN+1
  // under "warn", as the want table below shows.
  logger_->Log(3, "three");
  logger_->Warn("slow", {{"ms", 1500}});
  logger_->Log(5, "five");
  // Stopping 1ms short of kBatchWait and then adding 1ms shows that the batch goes out exactly
  // when the wait ends.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kBatchWait - 1ms);
  EXPECT_TRUE(server_->Requests().empty()) << "nothing before the batch wait ends";
  clock_.Advance(1ms);
  ASSERT_TRUE(routes_->WaitForLines(4));

  auto lines = routes_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"info", "level=INFO+2 msg=\"signed in\" org=org7"},
      {"info", "level=INFO+3 msg=three"},
      {"warn", "level=WARN msg=slow ms=1500"},
      {"warn", "level=WARN+1 msg=five"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[i].batch);
    EXPECT_EQ(lines[i].request, 1u);
    EXPECT_EQ(lines[i].level, want[i].first);
    EXPECT_TRUE(lines[i].msg.starts_with("Quillpost.app v1.2.3[org7 abcd1234 linux/amd64] - time=")) << lines[i].msg;
    EXPECT_EQ(textOf(lines[i].msg), want[i].second);
    EXPECT_EQ(lines[i].userAgent, "Quillpost/1.2.3");
  }
  auto request = server_->Requests("POST", "/api/agent/logs").at(0);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  // The session has a token, yet no Authorization header is sent with log lines.
  EXPECT_EQ(request.Header("Authorization"), "") << "no credentials with log lines";
}

TEST_F(RemoteLogReporter, HoldsTheFirstHundredRecordsUntilSignIn) {
  // Of 120 NOTICE records, only the first 100 (n=0..99) are held until sign-in.
  for (int i = 0; i < 120; ++i) logger_->Notice("early", {{"n", i}});
  logger_->Info("never held");
  EXPECT_EQ(reporter_->Org(), "");
  EXPECT_EQ(reporter_->Destination(), (std::pair<std::string, std::string>{"", ""}));

  // A refused Configure must leave Org and Destination as they were.
  EXPECT_FALSE(reporter_->Configure({.BaseURL = "http://vantorium.example", .Token = "t", .OrgID = "o"}).has_value())
      << "plain HTTP away from loopback";
  EXPECT_EQ(reporter_->Org(), "") << "a refused session changes nothing";

  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  EXPECT_EQ(reporter_->Destination(), (std::pair<std::string, std::string>{server_->Origin(), "T0K3N-s3cr3t"}));
  EXPECT_EQ(reporter_->Org(), "org7");
  reporter_->Close();  // drains without waiting for the batch timer

  auto lines = routes_->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(textOf(lines[i].msg), "level=INFO+2 msg=early n=" + std::to_string(i));
  EXPECT_EQ(lines[49].request, 1u);
  EXPECT_EQ(lines[50].request, 2u) << "batches of at most 50";
}

TEST_F(RemoteLogReporter, RedactsTruncatesAndAttachesRecentLinesToErrors) {
  std::vector<std::string> ring = {"10:00:00.000 DEBUG API send id=1", "10:00:00.100 DEBUG API receive id=1"};
  std::mutex ringMu;
  // The reporter asks for kBreadcrumbLines recent lines each time an error is recorded.
  reporter_->SetBreadcrumbs([&](int n) {
    EXPECT_EQ(n, kBreadcrumbLines);
    std::lock_guard lock(ringMu);
    return ring;
  });
  // Logged before sign-in: the error keeps the recent lines of its own time.
  logger_->Error("early failure", {{"token", "T0K3N-s3cr3t"}});
  {
    // The ring changes after the early error; the expected text shows that error kept the lines it
    // had when it was logged, not when it was sent.
    std::lock_guard lock(ringMu);
    ring = {"10:00:05.000 DEBUG later"};
  }
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  // The expected url drops the user info, the query and the fragment; the token inside the auth
  // value becomes [redacted].
  logger_->Error("upload failed", {{"url", "https://bob:pw@store.example:8443/c/blob.jpg?sig=abc#frag"},
                                   {"auth", "Bearer T0K3N-s3cr3t"}});
  logger_->Warn("no recent lines for warnings");
  logger_->Notice(std::string(20'000, 'x'));
  reporter_->Close();

  auto lines = messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(textOf(lines[0]),
            "level=ERROR msg=\"early failure\" token=[redacted]\nrecent:\n"
            "10:00:00.000 DEBUG API send id=1\n10:00:00.100 DEBUG API receive id=1");
  EXPECT_EQ(
      textOf(lines[1]),
      "level=ERROR msg=\"upload failed\" url=\"https://store.example:8443/c/blob.jpg\" auth=\"Bearer [redacted]\"\n"
      "recent:\n10:00:05.000 DEBUG later");
  EXPECT_EQ(textOf(lines[2]), "level=WARN msg=\"no recent lines for warnings\"");
  // The size is counted from after " - ", so the text from "time=" onward is cut to kMaxText
  // before " [truncated]" is added.
  std::string big = lines[3].substr(lines[3].find(" - ") + 3);
  EXPECT_EQ(big.size(), kMaxText + std::string(" [truncated]").size());
  EXPECT_TRUE(big.ends_with("xxx [truncated]"));
  // No line the server received may hold any part of the session token.
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(RemoteLogReporter, CountsWarningsAndErrorsThroughTheHook) {
  std::vector<std::pair<log::Level, std::string>> seen;
  std::mutex mu;
  // The hook runs when a record is logged, even before sign-in; org is then "".
  reporter_->SetOnRecord([&](log::Level level, const std::string& org) {
    std::lock_guard lock(mu);
    seen.emplace_back(level, org);
  });
  log::Logger scoped = logger_->With({{"k", "v"}});
  // NOTICE is below WARN (level 4), so the hook skips it; the expected list starts at 4 and goes
  // on to 7 and 8.
  scoped.Notice("not counted");
  scoped.Warn("before sign-in");
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  scoped.Log(7, "a warning");
  scoped.Error("an error");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<log::Level, std::string>>{{4, ""}, {7, "org7"}, {8, "org7"}}));
}

TEST_F(RemoteLogReporter, PassesRecordsToTheLocalHandlerFromItsLevel) {
  auto file = std::make_shared<MemoryWriter>();
  log::Logger chained(
      reporter_->Handler(std::make_shared<log::TextHandler>(file, log::TextOptions{.level = log::LevelWarn})));
  // Enabled is true when either side takes the level: the file accepts only WARN and up, the
  // server NOTICE and up, so INFO is off and NOTICE on.
  EXPECT_FALSE(chained.Enabled(log::LevelInfo));
  EXPECT_TRUE(chained.Enabled(log::LevelNotice)) << "NOTICE goes to the server even when the file leaves it out";
  // The group prefixes the attribute, giving "scan.id=1" in the server's text.
  chained.WithGroup("scan").Notice("remote only", {{"id", 1}});
  chained.WithGroup("scan").Warn("both", {{"id", 2}});
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  reporter_->Close();
  EXPECT_EQ(file->Text().find("remote only"), std::string::npos);
  EXPECT_NE(file->Text().find("level=WARN msg=both scan.id=2\n"), std::string::npos) << file->Text();
  auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(textOf(lines[0]), "level=INFO+2 msg=\"remote only\" scan.id=1");
}

TEST_F(RemoteLogReporter, FallsBackToSingleLinesWhenTheBatchEndpointIsMissing) {
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    SetUp();  // a server and a reporter of its own for each status
    // 404 and 405 on the batch route both switch the reporter to one request per line, sent to
    // "/api/agent/log/<level word>".
    server_->Script("POST", "/api/agent/logs", {.status = status});
    ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
    logger_->Notice("one");
    logger_->Error("two");
    endBatchWait();
    ASSERT_TRUE(routes_->WaitForLines(2));
    logger_->Warn("three");
    reporter_->Close();

    auto lines = routes_->Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string words[] = {"info", "error", "warn"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(lines[i].batch);
      EXPECT_EQ(lines[i].level, words[i]);
      EXPECT_EQ(lines[i].userAgent, "Quillpost/1.2.3");
    }
    EXPECT_EQ(textOf(lines[0].msg), "level=INFO+2 msg=one");
    // Only the first batch is tried; the later "three" goes straight to the single-line route.
    EXPECT_EQ(server_->Requests("POST", "/api/agent/logs").size(), 1u) << "later batches go line by line";
    auto single = server_->Requests("POST", "/api/agent/log/info").at(0);
    EXPECT_EQ(single.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(warnings_->Text(), "") << "a missing batch endpoint is not a failure";
    TearDown();
  }
}

TEST_F(RemoteLogReporter, AFailedBatchIsDroppedAndWarnedAboutLocally) {
  // Only the first batch request fails; the next one is answered normally.
  server_->Script("POST", "/api/agent/logs", {.status = 500, .times = 1});
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  logger_->Notice("lost");
  endBatchWait();
  ASSERT_TRUE(server_->WaitForRequests(1));
  logger_->Notice("kept");
  reporter_->Close();
  // The failed batch holding "lost" is dropped, and only "kept" arrives, in a second batch
  // request.
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(textOf(messages().at(0)), "level=INFO+2 msg=kept");
  EXPECT_EQ(server_->Requests("POST", "/api/agent/logs").size(), 2u) << "not retried";
  EXPECT_NE(
      warnings_->Text().find("level=WARN msg=\"remote log delivery failed\" error=\"log endpoint returned HTTP 500\""),
      std::string::npos)
      << warnings_->Text();
}

TEST_F(RemoteLogReporter, DropsLinesWhenTheQueueIsFull) {
  // Only the first batch request hangs, which keeps the sender busy while the burst fills the
  // queue.
  server_->Script("POST", "/api/agent/logs", {.hang = true, .times = 1});
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  logger_->Notice("first");
  endBatchWait();
  ASSERT_TRUE(server_->WaitForRequests(1));  // the sender is held by the answer

  auto start = std::chrono::steady_clock::now();
  // The queue holds 256 lines, so n=0..255 are kept and n=256..299 are dropped.
  for (int i = 0; i < 300; ++i) logger_->Notice("burst", {{"n", i}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "logging never waits for the sender";
  server_->ReleaseHangs();
  // The held "first" line plus five batches of 50 (n=0..249) gives 251 lines.
  ASSERT_TRUE(routes_->WaitForLines(251));  // five full batches
  endBatchWait();                           // the sixth, short one
  ASSERT_TRUE(routes_->WaitForLines(257));
  reporter_->Close();

  auto lines = routes_->Lines();
  ASSERT_EQ(lines.size(), 257u) << "the held line and a full queue of 256";
  EXPECT_EQ(textOf(lines[256].msg), "level=INFO+2 msg=burst n=255");
  std::map<std::size_t, int> perRequest;
  for (const auto& l : lines) ++perRequest[l.request];
  for (auto [request, n] : perRequest) EXPECT_LE(n, 50) << request;
  EXPECT_EQ(lines[0].request, 1u);
}

TEST_F(RemoteLogReporter, CloseDrainsTheQueueAtOnce) {
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  for (int i = 0; i < 120; ++i) logger_->Notice("last words", {{"n", i}});
  reporter_->Close();  // no clock movement: a closed queue is not waited on
  EXPECT_EQ(routes_->Lines().size(), 120u);
  // Records logged after Close are not sent, and a second Close sends nothing more.
  logger_->Error("after close");
  reporter_->Close();
  EXPECT_EQ(routes_->Lines().size(), 120u);
}

TEST_F(RemoteLogReporter, CloseGivesAnUnreachableServerTwoSeconds) {
  server_->Script("POST", "/api/agent/logs", {.hang = true});
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  logger_->Error("stuck");
  endBatchWait();
  ASSERT_TRUE(server_->WaitForRequests(1));

  // Close blocks while the request hangs, so it runs on another thread while this one moves the
  // clock.
  auto closed = std::async(std::launch::async, [&] { reporter_->Close(); });
  // Close's timer holds it for kCloseBudget; the Advances below are measured from when that timer
  // was set.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kCloseBudget - 1ms);
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "still within the budget";
  clock_.Advance(1ms);
  // Once the budget ends, Close returns and drops the request still in flight.
  EXPECT_EQ(closed.wait_for(2s), std::future_status::ready) << "the request in flight is cancelled";
  EXPECT_EQ(warnings_->Text(), "") << "a failure after the stop is not reported";
}

TEST_F(RemoteLogReporter, LinesKeepTheServerTheyWereQueuedFor) {
  auto other = FakeServer::Start();
  ASSERT_TRUE(other.has_value());
  auto otherRoutes = qp_testing::fakeserver::InstallLogRoutes(**other);
  ASSERT_TRUE(reporter_->Configure(sessionFor(*server_)).has_value());
  logger_->Notice("for the first");
  // Lines queued before this Configure still go to the first server with its own session.
  ASSERT_TRUE(reporter_->Configure(sessionFor(**other, "other-token")).has_value());
  logger_->Notice("for the second", {{"was", "T0K3N-s3cr3t"}, {"now", "other-token"}});
  reporter_->Close();
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(textOf(messages()[0]), "level=INFO+2 msg=\"for the first\"");
  auto second = otherRoutes->Lines();
  ASSERT_EQ(second.size(), 1u);
  // Only the token of the session a line is sent with is redacted, so the first server's token
  // shows in clear here.
  EXPECT_EQ(textOf(second[0].msg), "level=INFO+2 msg=\"for the second\" was=T0K3N-s3cr3t now=[redacted]");
}

}  // namespace
}  // namespace sablekit::remotelog
