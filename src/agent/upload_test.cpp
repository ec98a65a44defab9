/*
 * Tests the direct upload against an in-process fake server with file routes. The cases cover the
 * bodies of both "files" calls, the stored blob, the checks on storage addresses, refused and
 * dropped PUTs, retry pauses on a fake clock, which steps a retry repeats, and a whole scan that
 * uploads each page. The retry tests run WithRetry on a thread, because a pause on the fake clock
 * blocks until the test advances it.
 */
#include "src/agent/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/agent/fixtures_test.h"
#include "testing/fakeserver/agent/file_routes.h"
#include "testing/fakeserver/fake_server.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
namespace fake = qp_testing::fakeserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test builds its own Server, so requests, blobs and registrations start empty, and the
// model's token and org are set to the session's.
struct Server {
  std::unique_ptr<fake::FakeServer> server = fake::FakeServer::Start().value();
  std::shared_ptr<fake::FileRoutes> files = fake::InstallFileRoutes(*server);
  session::Session s{.BaseURL = server->Origin(), .Token = "tok", .OrgID = "org", .UserAgent = "ua"};

  Server() {
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
    });
  }
};

TEST(DirectUpload, RequestBodies) {
  struct Case {
    std::string name;
    UploadMeta meta;
    std::string registration;
  };
  // Expected registrations are compared after a parse and dump, which writes keys in sorted order,
  // not the order sent; the last row shows that an empty barcode list is still sent.
  const std::vector<Case> cases = {
      {"bare",
       {.Name = "K1", .ContentType = "image/jpeg"},
       R"({"content_type":"image/jpeg","name":"K1","path":"/storage/1"})"},
      {"everything",
       {.Name = "K2",
        .ContentType = "image/jpeg",
        .Document = 42,
        .Scanner = "Desk",
        .Barcodes = std::vector<std::string>{"QR:x"},
        .BarcodeMiss = "{}"},
       R"({"barcode_miss":"{}","barcodes":["QR:x"],"content_type":"image/jpeg","document":42,"name":"K2","path":"/storage/1","scanner":"Desk"})"},
      {"empty barcode list is sent",
       {.Name = "K3", .ContentType = "image/jpeg", .Barcodes = std::vector<std::string>{}},
       R"({"barcodes":[],"content_type":"image/jpeg","name":"K3","path":"/storage/1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server t;
    // UploadFile makes a single pass, so any failed step fails the case.
    auto file = UploadFile(base::Context::Background(), t.s, c.meta, "JPEGDATA");
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->ID, 5000);
    EXPECT_EQ(file->Token, "file-token-5000");
    EXPECT_EQ(file->URL, t.server->Origin() + "/files/5000");
    // Raw keeps the whole registration answer, here including the name sent.
    EXPECT_EQ(file->Raw["name"], c.meta.Name);
    auto calls = t.server->Requests("POST", "/api/files");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, R"({"content_type":"image/jpeg"})");
    EXPECT_EQ(base::ParseJson(calls[1].body).value().dump(), c.registration);
    auto blobs = t.files->Blobs();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs["/storage/1"].data, "JPEGDATA");
    EXPECT_EQ(blobs["/storage/1"].contentType, "image/jpeg");
    EXPECT_EQ(blobs["/storage/1"].blobType, "");  // not a blob-storage host
  }
}

TEST(DirectUpload, StorageURLChecks) {
  struct Case {
    std::string url;  // "{origin}" is this server's
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:{port}/storage/9", true},
      {"http://localhost:{port}/storage/9", true},
      {"http://[::1]:1/storage/9", true},  // accepted by the check; nothing listens there
      {"http://example.com/storage/9", false},
      {"ftp://127.0.0.1/storage/9", false},
      {"http:///storage/9", false},
      {"http://user@127.0.0.1:{port}/storage/9", false},
      {"http://user:pw@127.0.0.1:{port}/storage/9", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Server t;
    std::string url = c.url;
    // {port} becomes the fake server's port so that the loopback rows reach it.
    if (auto at = url.find("{port}"); at != std::string::npos) url.replace(at, 6, std::to_string(t.server->Port()));
    auto r = PutStorage(base::Context::Background(), base::RealClock(), url, "image/jpeg", "x");
    // An accepted row may still fail in transport, as [::1]:1 does, so the test checks only that
    // the failure is not the address refusal.
    if (c.accepted) {
      if (!r) {
        EXPECT_NE(r.error().Message(), "upload API returned an invalid storage URL");
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "upload API returned an invalid storage URL");
    }
  }
}

TEST(DirectUpload, StorageRefusalsAndRedirectsAreNotFollowed) {
  // Each status, the redirect included, fails with its number in the text.
  for (int status : {403, 307, 500}) {
    Server t;
    t.files->SetStorageStatus(status);
    auto r = PutStorage(base::Context::Background(), base::RealClock(), t.server->Origin() + "/storage/1", "image/jpeg",
                        "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "storage upload: HTTP " + std::to_string(status));
    EXPECT_EQ(t.server->Requests().size(), 1u);  // the redirect's target was never asked
  }
  // A transport failure says so without the transport's own text.
  Server t;
  // The fake drops the connection, which gives a transport failure with no status.
  t.server->Script("PUT", "/storage/{key}", {.drop = true});
  auto r =
      PutStorage(base::Context::Background(), base::RealClock(), t.server->Origin() + "/storage/1", "image/jpeg", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "storage upload failed");
}

TEST(DirectUpload, RetryPausesOnTheClock) {
  base::FakeClock clock;
  struct Case {
    int failures;
    std::vector<std::chrono::milliseconds> pauses;
    bool ok;
  };
  // Each row gives the failures before success and the pauses expected. Two failures pause 100 ms,
  // then 300 ms. Three failures fail the call after the same two pauses, because the last try has
  // none.
  for (const Case& c :
       {Case{0, {}, true}, Case{1, {100ms}, true}, Case{2, {100ms, 300ms}, true}, Case{3, {100ms, 300ms}, false}}) {
    int tries = 0;
    base::Result<void> result;
    std::jthread run([&] {
      result = WithRetry(base::Context::Background(), clock, 3, [&]() -> base::Result<void> {
        if (tries++ < c.failures) return base::Fail("try failed");
        return {};
      });
    });
    for (auto pause : c.pauses) {
      // Waits until the retry thread has set its timer, so the advance cannot come before the
      // sleep begins.
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(pause - 1ms);
      EXPECT_EQ(clock.PendingTimers(), 1u);  // not a moment early
      clock.Advance(1ms);
    }
    run.join();
    EXPECT_EQ(result.has_value(), c.ok) << c.failures;
    // One try per failure plus the succeeding one, capped at three.
    EXPECT_EQ(tries, std::min(c.failures + 1, 3));
  }
}

TEST(DirectUpload, RetryStopsForFinalErrorsAndEndedContexts) {
  base::FakeClock clock;
  int tries = 0;
  // A Final error ends the loop after one try and comes back with its message.
  auto r = WithRetry(base::Context::Background(), clock, 3, [&]() -> base::Result<void> {
    ++tries;
    return base::Fail(Final::Make(base::Error("registered maybe")));
  });
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(r.error().Message(), "registered maybe");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tries = 0;
  std::jthread run([&] {
    r = WithRetry(ctx, clock, 3, [&]() -> base::Result<void> {
      ++tries;
      return base::Fail("down");
    });
  });
  // Cancelling while the first pause is pending ends the loop with Canceled and no second try.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  run.join();
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(r.error().Is(base::Canceled()));
}

TEST(DirectUpload, RetryRepeatsOnlyTheFailedStep) {
  struct Case {
    std::string name;
    std::string method, path;
    fake::Fault fault;
    int addressCalls, puts, registrations;  // requests that reached the server
    bool ok;
  };
  // Both steps POST to /api/files, so after = 1 lets the address request through and aims the
  // fault at the registration.
  const std::vector<Case> cases = {
      {"address fails once", "POST", "/api/files", {.status = 503, .times = 1}, 2, 1, 1, true},
      {"storage fails once", "PUT", "/storage/{key}", {.status = 500, .times = 1}, 1, 2, 1, true},
      {"registration refused once", "POST", "/api/files", {.status = 503, .after = 1, .times = 1}, 1, 1, 2, true},
      // The answer to a registration was lost: it may have registered, so it is not sent again.
      {"registration answer lost", "POST", "/api/files", {.drop = true, .after = 1, .times = 1}, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server t;
    base::FakeClock clock;
    t.server->Script(c.method, c.path, c.fault);
    // The calls time themselves on the real clock, so the fake one holds only the retry's pause.
    FileUpload upload(t.s, {.Name = "K", .ContentType = "image/jpeg"}, "DATA", base::RealClock());
    base::Result<void> r;
    std::jthread run([&] {
      r = WithRetry(base::Context::Background(), clock, 3, [&]() -> base::Result<void> {
        auto f = upload.Run(base::Context::Background());
        if (!f) return base::Fail(f.error());
        return {};
      });
    });
    // The lost answer is Final, so that row ends without a pause and the test advances nothing.
    if (c.ok) {  // one failure, one pause
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(100ms);
    }
    run.join();
    EXPECT_EQ(r.has_value(), c.ok);
    auto posts = t.server->Requests("POST", "/api/files");
    int registrations = 0;
    // Registrations are told apart from address requests by the "path" member, which only they
    // carry.
    for (const auto& p : posts) registrations += p.body.find("\"path\"") != std::string::npos;
    EXPECT_EQ(static_cast<int>(posts.size()) - registrations, c.addressCalls);
    EXPECT_EQ(registrations, c.registrations);
    int puts = 0;
    for (const auto& req : t.server->Requests()) puts += req.method == "PUT";
    EXPECT_EQ(puts, c.puts);
  }
}

TEST(DirectUpload, ScanPagesCarryTheStoredFile) {
  Server t;
  TempStore store;
  ScriptedBackend backend;
  FakeAnalysis analysis;
  backend.pages = {DataPage(0), DataPage(1)};
  // The agent gets a temporary config store, a backend that yields two scripted pages, a fake
  // analysis and a rules loader that returns null.
  Agent agent;
  agent.Config = store.store.get();
  agent.Backend = &backend;
  agent.Analyze = analysis.Func();
  agent.LoadRules = [](const base::Context&, const session::Session&) -> base::Result<RulesPtr> { return nullptr; };
  ScanOptions o;
  o.DirectUpload = true;
  // The base URL carries a path after the origin, and both registrations still reach the fake
  // server.
  o.BaseUrl = t.server->Origin() + "/app/page";
  o.Token = "tok";
  o.OrgId = "org";
  o.Scanner = "Desk";
  o.Barcodes = {"QR"};
  std::vector<Page> pages;
  auto r = agent.Scan(base::Context::Background(), "dev", o, [&](const Page& p) { pages.push_back(p); });
  ASSERT_FALSE(r.Err.has_value());
  ASSERT_EQ(pages.size(), 2u);
  // Distinct IDs show that each page was stored and registered on its own.
  std::set<std::int64_t> ids;
  for (const auto& p : pages) {
    EXPECT_NE(p.Result.FileID, 0);
    EXPECT_THAT(p.Result.Token, HasSubstr("file-token-"));
    EXPECT_THAT(p.Result.Url, HasSubstr("/files/"));
    ids.insert(p.Result.FileID);
  }
  EXPECT_EQ(ids.size(), 2u);
  auto regs = t.files->Registrations();
  ASSERT_EQ(regs.size(), 2u);
  for (const auto& reg : regs) {
    EXPECT_EQ(reg["scanner"], "Desk");
    EXPECT_TRUE(reg.contains("barcodes"));
    EXPECT_FALSE(reg.contains("document"));
  }
  // Only the first page carries the miss record.
  EXPECT_EQ(std::count_if(regs.begin(), regs.end(), [](const base::Json& j) { return j.contains("barcode_miss"); }), 1);
}

}  // namespace
}  // namespace quillpost::agent
