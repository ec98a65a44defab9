/*
 * Tests the agent's small requests against a temporary config store and a scripted back end. They
 * cover which config entries a page origin may read or write, capabilities and device settings,
 * fetching a document once signed in to a fake server, directory listing order and permissions,
 * and age-based purging of the page cache.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "src/agent/fixtures_test.h"
#include "testing/fakeserver/fake_server.h"

namespace quillpost::agent {
namespace {

using namespace testing;  // the fixtures
namespace fake = qp_testing::fakeserver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One agent wired to a fresh temporary store and scripted back end, recording every OnConfig call
// in told so tests can check what was announced.
struct Requests {
  TempStore store;
  ScriptedBackend backend;
  Agent agent;
  std::vector<std::pair<std::string, std::string>> told;

  Requests() {
    agent.Config = store.store.get();
    agent.Backend = &backend;
    agent.Version = "4.5.6";
    agent.OnConfig = [this](const std::string& k, const std::string& v) { told.emplace_back(k, v); };
  }
};

const std::string kMine = "https://mine.example";

// A serialised session record for the given base URL, in the form SetUserConfig parses.
std::string sessionFor(const std::string& base) {
  return base::Marshal(base::Json(StoredSession{base, "tok", "org", "ua"}));
}

TEST(AgentRequests, UserConfigHidesWhatBrowsersMayNotSee) {
  Requests t;
  ASSERT_TRUE(t.store.store->Set("AllowedOrigins", "[]"));
  ASSERT_TRUE(t.store.store->Set("Pairings", "[]"));
  ASSERT_TRUE(t.store.store->Set("Device:x", "{\"DPI\":300}"));
  // The base URL carries a path, and the test shows the origin comparison ignores it.
  ASSERT_TRUE(t.store.store->Set("Session", sessionFor(kMine + "/app")));

  // The result is a std::map, so entries come out sorted, and the two hidden keys are absent.
  auto all = t.agent.UserConfig(kMine, "");
  EXPECT_THAT(all, ElementsAre(std::pair<const std::string, std::string>("Device:x", "{\"DPI\":300}"),
                               std::pair<const std::string, std::string>("Session", sessionFor(kMine + "/app"))));
  // The remembered credential only goes back to its own server.
  EXPECT_FALSE(t.agent.UserConfig("https://other.example", "").contains("Session"));
  // Asking for a hidden key by name still yields one entry, with an empty value.
  EXPECT_EQ(t.agent.UserConfig("https://other.example", "Session").at("Session"), "");
  EXPECT_EQ(t.agent.UserConfig(kMine, "Pairings").at("Pairings"), "");
  EXPECT_EQ(t.agent.UserConfig(kMine, "AllowedOrigins").at("AllowedOrigins"), "");
  EXPECT_EQ(t.agent.UserConfig(kMine, "Device:x").size(), 1u);
  EXPECT_EQ(t.agent.UserConfig(kMine, "Missing").at("Missing"), "");
}

// Each case runs on a fresh agent. The caller is always kMine, and a failing case must leave the
// stored value and OnConfig untouched.
TEST(AgentRequests, SetUserConfigTable) {
  struct Case {
    std::string name;
    std::string existingSession;  // "" for none
    std::string key, value;
    std::string error;  // "" when it succeeds
  };
  const std::vector<Case> cases = {
      {"origins refused", "", "AllowedOrigins", "[]", "AllowedOrigins can only be changed in the Quillpost settings"},
      {"pairings refused", "", "Pairings", "[]", "Pairings can only be changed in the Quillpost settings"},
      {"config stored", "", "Config", "{\"a\":1}", ""},
      {"session of its own server", "", "Session", sessionFor(kMine), ""},
      {"session not json", "", "Session", "x", "invalid session"},
      {"session of another server", "", "Session", sessionFor("https://other.example"), "invalid session"},
      {"empty record is the default server", "", "Session", "{}", "invalid session"},
      {"clearing its own", sessionFor(kMine), "Session", "", ""},
      {"clearing another server's", sessionFor("https://other.example"), "Session", "", "invalid session"},
      {"replacing another server's", sessionFor("https://other.example"), "Session", sessionFor(kMine),
       "invalid session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Requests t;
    if (!c.existingSession.empty()) {
      ASSERT_TRUE(t.store.store->Set("Session", c.existingSession));
    }
    // Read before the call, so a refused case can be checked for leaving the stored value exactly
    // as it was.
    const std::string before = t.store.store->Get(c.key);
    auto r = t.agent.SetUserConfig(kMine, c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(t.store.store->Get(c.key), c.value);
      EXPECT_THAT(t.told, ElementsAre(std::pair<std::string, std::string>(c.key, c.value)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      // Every refusal is a UserError, the kind shown to the user.
      EXPECT_NE(r.error().As<UserError>(), nullptr);
      EXPECT_EQ(t.store.store->Get(c.key), before);
      EXPECT_THAT(t.told, IsEmpty());
    }
  }
  // The same empty record is accepted from the default server's own origin.
  Requests d;  // the default server's page may store an empty record
  EXPECT_TRUE(d.agent.SetUserConfig(kProductionAPIOrigin, "Session", "{}").has_value());
}

TEST(AgentRequests, CapabilitiesScannersAndDeviceSettings) {
  Requests t;
  base::OrderedJson caps = t.agent.Capabilities();
  // The expected text pins the field order and shows OCR false, because this fixture installs no
  // OCR engine.
  EXPECT_EQ(
      caps.dump(),
      R"({"Platform":"linux","Version":"4.5.6","Decoder":"zxing-cpp","WatchFolders":true,"Import":true,"DriverUI":true,"OCR":false,"PageViews":true})");
  auto list = t.agent.Scanners(base::Context::Background());
  ASSERT_TRUE(list.has_value());
  // The scripted back end is given no devices here, so listing succeeds with an empty list.
  EXPECT_THAT(*list, IsEmpty());

  EXPECT_EQ(t.agent.DeviceSettings("dev"), scan::Settings{});
  ASSERT_TRUE(t.store.store->Set("Device:dev", "not json"));
  // An entry that is not JSON reads back as default settings rather than failing.
  EXPECT_EQ(t.agent.DeviceSettings("dev"), scan::Settings{});
  scan::Settings s{.Duplex = false, .DPI = 300, .PixelType = "Gray"};
  ASSERT_TRUE(t.agent.SetDeviceSettings("dev", s));
  // The stored JSON keeps the field order Duplex, DPI, PixelType.
  EXPECT_EQ(t.store.store->Get("Device:dev"), R"({"Duplex":false,"DPI":300,"PixelType":"Gray"})");
  EXPECT_EQ(t.agent.DeviceSettings("dev"), s);
}

TEST(AgentRequests, GetDocumentNeedsASignIn) {
  Requests t;
  auto r = t.agent.GetDocument(base::Context::Background(), 12);
  ASSERT_FALSE(r.has_value());
  // Without a session the call fails with the not-signed-in message, before any server exists.
  EXPECT_EQ(r.error().Message(), "Quillpost is not signed in");
  EXPECT_NE(r.error().As<UserError>(), nullptr);

  auto server = fake::FakeServer::Start().value();
  server->Update([](fake::Model& m) { m.me = {{"id", 1}, {"email", "a@b"}}; });
  server->Route("GET", "/api/documents/{id}", [](const fake::Request&, const fake::Params& p) {
    return fake::JsonResponse({{"id", std::stoll(p.at("id"))}, {"name", "Invoice"}});
  });
  // LoadRules is replaced to return a null rules pointer, so signing in needs no rules from the
  // server.
  t.agent.LoadRules = [](const base::Context&, const session::Session&) -> base::Result<RulesPtr> { return nullptr; };
  ASSERT_TRUE(t.agent.SetSession(base::Context::Background(), server->Origin(), "tok", "org", "", true));
  auto doc = t.agent.GetDocument(base::Context::Background(), 12);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // The fake route echoes the requested id and a fixed name, which proves the request reached
  // documents/12.
  EXPECT_EQ((*doc)["name"], "Invoice");
}

TEST(AgentRequests, ListDirOrder) {
  qp_testing::TempDir dir;
  qp_testing::WriteFile(dir / "b.txt", "");
  qp_testing::WriteFile(dir / "A.txt", "");
  std::filesystem::create_directory(dir / "z");
  std::filesystem::create_directory(dir / "Y");
  // Mode 0 denies read and search, so ListDir leaves this folder out unless run as root.
  std::filesystem::create_directory(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0);
  bool root = ::geteuid() == 0;  // root opens any folder
  std::vector<std::string> names;
  auto list = ListDir(dir.path().string());
  for (const auto& e : list) names.push_back(e.Name + ":" + e.Type);
  if (root) {
    // Capitals sort before lowercase, so "Y" precedes "closed" and "z", and "A.txt" precedes
    // "b.txt"; folders come before files.
    EXPECT_THAT(names, ElementsAre("Y:folder", "closed:folder", "z:folder", "A.txt:file", "b.txt:file"));
  } else {
    EXPECT_THAT(names, ElementsAre("Y:folder", "z:folder", "A.txt:file", "b.txt:file"));
  }
  // The listed path joins the folder with the entry name.
  EXPECT_EQ(list.front().Path, (dir / "Y").string());
  ::chmod((dir / "closed").c_str(), 0700);

  // A missing folder gives an empty list, not an error.
  EXPECT_THAT(ListDir((dir / "missing").string()), IsEmpty());
  // An empty name gives the single root entry.
  EXPECT_THAT(ListDir(""), ElementsAre(DirEntry{"/", "/", "folder"}));
  ::setenv("HOME", dir.path().c_str(), 1);
  // With HOME pointing at the temporary folder, "%HOME%" lists the same entries.
  EXPECT_EQ(ListDir("%HOME%").size(), list.size());
}

TEST(AgentRequests, PurgeCacheByAge) {
  qp_testing::TempDir dir;
  // The fake clock starts at the real current time, so the backdated file times compare against
  // it.
  base::FakeClock clock(std::chrono::system_clock::now());
  // Writes a file and sets both its access and modification times to `old` before the fake clock's
  // now.
  auto age = [&](const std::string& name, std::chrono::minutes old) {
    qp_testing::WriteFile(dir / name, "x");
    auto t = std::chrono::system_clock::to_time_t(clock.Now() - old);
    struct utimbuf times {
      t, t
    };
    ::utime((dir / name).c_str(), &times);
  };
  // Only this page is past the one-hour limit. The last two are older, but fail the name pattern
  // and stay.
  age("Scan-1.jpg", std::chrono::minutes(61));
  age("Scan-2.jpg", std::chrono::minutes(56));
  age("Other.jpg", std::chrono::minutes(600));
  age("Scan-3.png", std::chrono::minutes(600));
  PurgeCache(dir.path(), std::chrono::hours(1), clock);
  EXPECT_FALSE(std::filesystem::exists(dir / "Scan-1.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Scan-2.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Other.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Scan-3.png"));
  PurgeCache(dir / "missing", std::chrono::hours(1), clock);  // never fails

  // The agent's own purge runs at once and then every five minutes.
  Requests t;
  t.agent.CacheDir = dir.path();
  t.agent.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread purge([&] { t.agent.RunCachePurge(ctx); });
  // Waiting for one timer means the purge has finished its first pass and is sleeping.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(std::filesystem::exists(dir / "Scan-2.jpg"));
  // Advancing past the sleep makes a second pass, by which time Scan-2 is 61 minutes old.
  clock.Advance(std::chrono::minutes(5));  // Scan-2 is 61 minutes old now
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(std::filesystem::exists(dir / "Scan-2.jpg"));
  // Cancelling ends the sleep, so the loop returns and the jthread can join.
  cancel();
}

}  // namespace
}  // namespace quillpost::agent
