// The components as start-up wires them, against the fake server: what a sign-in sets off.
#include "src/app/wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "sablekit/applog/applog.h"
#include "sablekit/telemetry/telemetry.h"
#include "src/config/store.h"
#include "src/remote/remote.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fake = qp_testing::fakeserver;
namespace telemetry = sablekit::telemetry;

// The start-up world of the components, against a fake server that signs in "tok" of org 7.
struct World {
  explicit World(bool email = true) {
    // The build's own hosts (update feed, telemetry) are placeholders: a refusing proxy keeps their
    // requests on the machine.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    server->Update([email](fake::Model& m) {
      m.token = "tok";
      m.org_id = "7";
      m.me = {{"id", 7}, {"name", "Ada"}};
      if (email) m.me["email"] = "ada@example.com";
    });
  }
  ~World() {
    if (logs) (*logs)->Close();
  }

  Environment env() {
    logs = sablekit::applog::Setup({.product = "Quillpost.app",
                                    .version = "1.2.3",
                                    .dir = dirs.data,
                                    .name = "quillpost",
                                    .telemetry = &metrics,
                                    .scope = "agent"});
    EXPECT_TRUE(logs.has_value()) << logs.error().Message();
    settings = config::Open(dirs.data / "config.json");
    EXPECT_TRUE(settings.has_value()) << settings.error().Message();
    return {.log = (*logs)->logger,
            .logs = **logs,
            .telemetry = metrics,
            .options = options,
            .settings = **settings,
            .dirs = dirs};
  }
  bool signIn(Components& components) {
    return components.Agent().SetSession(sablekit::base::Context::Background(), server->Origin(), "tok", "7",
                                         "Browser/1", false);
  }

  std::unique_ptr<fake::FakeServer> server = fake::FakeServer::Start().value();
  qp_testing::TempDir dir;
  const Dirs dirs{dir / "data", dir / "cache"};
  telemetry::Client metrics{{.URL = std::string(telemetry::kProductionURL)}};
  sablekit::base::Result<std::unique_ptr<sablekit::applog::Logs>> logs = sablekit::base::Fail("not set up");
  sablekit::base::Result<std::unique_ptr<config::Store>> settings = sablekit::base::Fail("not opened");
  const Options options;
};

// A queue whose upload, posted by a paired browser, finishes just as the worker is told to stop.
class FinishingAtStop final : public agent::Queue {
 public:
  sablekit::base::Result<std::string> Enqueue(const sablekit::base::Context&,
                                              const sablekit::uploads::Request&) override {
    return sablekit::base::Fail("not used");
  }
  sablekit::base::Result<std::string> EnqueueData(const sablekit::base::Context&,
                                                  const sablekit::uploads::Data&) override {
    return sablekit::base::Fail("not used");
  }
  sablekit::base::Result<std::unique_ptr<sablekit::uploads::Staged>> Stage(const sablekit::base::Context&) override {
    return sablekit::base::Fail("not used");
  }
  sablekit::base::Result<std::string> EnqueueStaged(const sablekit::base::Context&,
                                                    std::unique_ptr<sablekit::uploads::Staged>,
                                                    const sablekit::uploads::Data&) override {
    return sablekit::base::Fail("not used");
  }
  void Run(const sablekit::base::Context& ctx) override {
    ctx.Wait();
    // The pairing's id is what takes the completion through the local API to the links.
    onDone_(sablekit::uploads::Done{.ID = "job-1", .Meta = {{"cid", "p1"}}});
  }
  void SetOnDone(std::function<void(const sablekit::uploads::Done&)> fn) override { onDone_ = std::move(fn); }

 private:
  std::function<void(const sablekit::uploads::Done&)> onDone_;
};

// An upload that completes while the components stop reports to the local API and the links while
// they still exist (the sanitizers catch any use of either after it went).
TEST(Wiring, AnUploadFinishingDuringTheStopReachesLiveComponents) {
  World w;
  {
    Components components(w.env());
    components.Agent().OpenQueue = [](const std::filesystem::path&, const sablekit::session::Session&,
                                      std::int64_t) -> sablekit::base::Result<std::shared_ptr<agent::Queue>> {
      return std::make_shared<FinishingAtStop>();
    };
    ASSERT_TRUE(w.signIn(components));
    ASSERT_NE(components.Agent().Queue(), nullptr);
  }
}

// Every sign-in re-targets telemetry to the signed-in server's endpoint, with or without an
// e-mail address, and every sign-in and sign-out tells the tray.
TEST(Wiring, EverySignInRetargetsTelemetryAndEveryChangeIsTold) {
  for (bool email : {true, false}) {
    SCOPED_TRACE(email ? "with e-mail" : "without e-mail");
    World w(email);
    Components components(w.env());
    int told = 0;
    components.OnSessionChange = [&told] { ++told; };
    ASSERT_TRUE(w.signIn(components));
    EXPECT_EQ(told, 1);
    // The fake server is on loopback: a test server's endpoint.
    EXPECT_EQ(w.metrics.URL(), telemetry::kTestURL);
    components.Agent().SignOut();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(w.metrics.URL(), telemetry::kTestURL) << "a sign-out moved the endpoint";
  }
}

// The local API's methods are for paired browsers: a remote desktop reaching one through the
// links' dispatch hook gets "unknown method", and a browser reaches the method itself.
TEST(Wiring, LocalAPIMethodsAnswerBrowsersOnly) {
  World w;
  Components components(w.env());
  ASSERT_TRUE(components.Remote().Dispatch);
  remote::Call call{.Method = "GetVersion", .Args = "[]"};
  call.Pairing.Kind = std::string(remote::kRemoteDesktop);
  auto refused = components.Remote().Dispatch(sablekit::base::Context::Background(), call);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unknown method GetVersion");

  call.Pairing.Kind = std::string(remote::kBrowser);
  auto answered = components.Remote().Dispatch(sablekit::base::Context::Background(), call);
  EXPECT_FALSE(!answered && answered.error().Message() == "unknown method GetVersion");
}

}  // namespace
}  // namespace quillpost::app
