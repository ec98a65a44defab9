// The tray agent's run with a headless shell: what the quit waits for.
#include "src/app/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "sablekit/applog/applog.h"
#include "src/shell/headless.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;

// A page's call still waiting for a server when the user quits ends with the run: the quit ends
// its context and waits for it, so it never touches what the run destroys (the sanitizers would
// catch it once the server answers).
TEST(Tray, QuitEndsAndWaitsForASlowPageCall) {
  // The build's own hosts (update feed, telemetry) are placeholders: a refusing proxy keeps their
  // requests on the machine.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
  auto server = fake::FakeServer::Start().value();
  auto pairing = fake::InstallPairingRoutes(*server);
  server->Script("POST", fake::PairingRoutes::kClaimPath, {.hang = true});

  qp_testing::TempDir dir;
  const Dirs dirs{dir / "data", dir / "cache"};
  sablekit::telemetry::Client metrics({});
  auto logs = sablekit::applog::Setup(
      {.product = "Quillpost.app", .version = "1.2.3", .dir = dirs.data, .name = "quillpost", .scope = "agent"});
  ASSERT_TRUE(logs.has_value()) << logs.error().Message();
  auto settings = config::Open(dirs.data / "config.json");
  ASSERT_TRUE(settings.has_value());
  auto instance = platform::SingleInstance::Acquire(dirs.data);
  ASSERT_TRUE(instance.has_value());
  auto signals = platform::ShutdownSignals::Catch();
  ASSERT_TRUE(signals.has_value());
  const Options options;

  std::atomic<shell::Headless*> headless = nullptr;
  // What the page's method answered, noted before the shell hands the answer back to the caller's
  // thread: the quit waits for the method, not for the caller to store its answer.
  std::mutex answeredMu;
  std::optional<std::string> answered;  // guarded by answeredMu
  Tray tray{(*logs)->logger,
            **logs,
            metrics,
            options,
            **settings,
            dirs,
            false,
            false,
            **instance,
            *signals,
            [&](shell::AppOptions o) -> std::unique_ptr<shell::Shell> {
              for (auto& [name, method] : o.Methods) {
                method = [&, inner = method](const auto& args) {
                  auto r = inner(args);
                  std::lock_guard lock(answeredMu);
                  answered = r ? "paired" : r.error().Message();
                  return r;
                };
              }
              auto made = std::make_unique<shell::Headless>(std::move(o));
              headless = made.get();
              return made;
            }};
  std::jthread run([&tray] { EXPECT_EQ(RunTray(tray), 0); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (headless.load() == nullptr && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_NE(headless.load(), nullptr);

  std::jthread call([&] {
    (void)headless.load()->Call(
        "main.AppService.PairRemote",
        {"vantorium-quillpost://pair?code=ABCD-EFGH&host=127.0.0.1:" + std::to_string(server->Port())});
  });
  ASSERT_TRUE(server->WaitForRequests(1));
  headless.load()->Quit();
  run.join();
  {
    std::lock_guard lock(answeredMu);
    EXPECT_TRUE(answered.has_value()) << "the run ended while a page call was still running";
  }
  server->ReleaseHangs();
  call.join();
  (*logs)->Close();
}

}  // namespace
}  // namespace quillpost::app
