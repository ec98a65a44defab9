// The clipboard watcher over the shell's clipboard, with and without change notifications, on a
// fake clock; and feeding the links manager, which pairs once per code.
#include "src/remote/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/remote/remote.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/support/channel.h"

namespace quillpost::remote {
namespace {

namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;

const std::string kLinkA = "https://app.vantorium.example/quillpost/pair#ABCD-EFGH";
const std::string kLinkB = "https://app.vantorium.example/quillpost/pair#HJKM-NPQR";

// The desktop shell's clipboard: text that a test "copies", and the change notifications.
class FakeShell {
 public:
  // Puts text on the clipboard (nullopt: something that is not text) and tells the watcher when
  // notifications are on and `notify`.
  void Copy(std::optional<std::string> text, bool notify = true) {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu_);
      text_ = std::move(text);
      if (notify) changed = changed_;
    }
    if (changed) changed();
  }
  ClipboardReader Reader() {
    return [this] {
      std::lock_guard lock(mu_);
      ++reads_;
      read_.notify_all();
      return text_;
    };
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits (in real time, bounded) until the clipboard was read n times in all.
  bool WaitReads(int n) {
    std::unique_lock lock(mu_);
    return read_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }
  // Notifications that work, or that the shell cannot set up.
  ClipboardChanges Changes(bool works) {
    return [this, works](std::function<void()> changed) -> base::Result<std::function<void()>> {
      if (!works) return base::Fail("no display");
      std::lock_guard lock(mu_);
      changed_ = std::move(changed);
      return [this] {
        std::lock_guard lock(mu_);
        changed_ = nullptr;
        ++stopped_;
      };
    };
  }
  int Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable read_;
  std::optional<std::string> text_;  // guarded by mu_
  int reads_ = 0;                    // guarded by mu_
  std::function<void()> changed_;    // guarded by mu_
  int stopped_ = 0;                  // guarded by mu_
};

// The watcher on its own thread, its offers as pairing codes.
class Watcher {
 public:
  Watcher(Pasteboard& board, base::Duration interval, base::Clock& clock) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    thread_ = std::jthread([&, interval] {
      Watch(
          ctx_, board, interval, [this](const pairing::Payload& p) { offers.Put(p.Code); }, clock);
    });
  }
  ~Watcher() { Stop(); }
  void Stop() {
    stop_();
    if (thread_.joinable()) thread_.join();
  }

  qp_testing::Channel offers;

 private:
  base::Context ctx_ = base::Context::Background();
  std::function<void()> stop_;
  std::jthread thread_;
};

TEST(ClipboardWatch, PollsWithoutNotifications) {
  struct Case {
    std::string name;
    bool notifications;  // offered by the shell, but failing
    base::Duration interval;
    base::Duration expected;
  };
  const std::vector<Case> cases = {
      {"no notifications, default interval", false, base::Duration::zero(), kClipboardPoll},
      {"notifications failing, default interval", true, base::Duration::zero(), kClipboardPoll},
      {"no notifications, given interval", false, 5s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.Copy(kLinkA);
    auto board = NewPasteboard(shell.Reader(), c.notifications ? shell.Changes(false) : nullptr);
    base::FakeClock clock;
    Watcher w(*board, c.interval, clock);
    // What was on the clipboard at start is offered once.
    EXPECT_EQ(w.offers.Take(), "ABCD-EFGH");
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(c.expected);
    ASSERT_TRUE(clock.WaitForTimers(1));  // checked again, found nothing new
    // A new link is seen at the next check, not before.
    shell.Copy("some other text");
    shell.Copy(kLinkB);
    clock.Advance(c.expected - 1ms);
    EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting
    clock.Advance(1ms);
    EXPECT_EQ(w.offers.Take(), "HJKM-NPQR");
    ASSERT_TRUE(clock.WaitForTimers(1));
    w.Stop();
    EXPECT_FALSE(w.offers.Take(0ms));  // each content offered once
  }
}

TEST(ClipboardWatch, NotificationsWakeAtOnce) {
  FakeShell shell;
  shell.Copy(kLinkA);
  auto board = NewPasteboard(shell.Reader(), shell.Changes(true));
  base::FakeClock clock;
  Watcher w(*board, 0s, clock);
  EXPECT_EQ(w.offers.Take(), "ABCD-EFGH");
  // No clock movement: the notification wakes the watcher.
  shell.Copy(kLinkB);
  EXPECT_EQ(w.offers.Take(), "HJKM-NPQR");
  // The same link copied again is a new content: offered again (the manager claims once).
  int reads = shell.Reads();
  shell.Copy("not a link");
  ASSERT_TRUE(shell.WaitReads(reads + 1));  // looked at before the next copy
  shell.Copy(kLinkB);
  EXPECT_EQ(w.offers.Take(), "HJKM-NPQR");
  // A change the shell did not announce is seen by the slow check.
  shell.Copy(kLinkA, false);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(w.offers.Take(0ms));
  clock.Advance(kClipboardPollNotified);
  EXPECT_EQ(w.offers.Take(), "ABCD-EFGH");
  w.Stop();
  EXPECT_EQ(shell.Stopped(), 1);  // the shell's notifications end with the watcher
}

TEST(ClipboardWatch, PasteboardWithoutPayloadsIsNotRead) {
  struct Board final : Pasteboard {
    std::int64_t ChangeCount() override { return 7; }
    bool MayHoldPayload() override { return false; }
    std::optional<std::string> Text() override {
      ++reads;
      return kLinkA;
    }
    std::atomic<int> reads{0};
  } board;
  base::FakeClock clock;
  Watcher w(board, 0s, clock);
  ASSERT_TRUE(clock.WaitForTimers(1));
  w.Stop();
  EXPECT_EQ(board.reads.load(), 0);
  EXPECT_FALSE(w.offers.Take(0ms));
}

TEST(ClipboardWatch, EndsPromptlyWithItsContext) {
  FakeShell shell;
  auto board = NewPasteboard(shell.Reader(), shell.Changes(true));
  Watcher w(*board, 0s, base::RealClock());  // a 30 s wait, cut short
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(shell.Stopped(), 1);
}

TEST(ClipboardWatch, FeedsTheManagerWhichPairsOnce) {
  auto server = fake::FakeServer::Start().value();
  auto routes = fake::InstallPairingRoutes(*server);
  auto peer = fake::Peer::Start(*server, *routes).value();
  std::optional<Remote> remote;
  remote.emplace();
  remote->AllowedHosts = {"127.0.0.1"};
  remote->Info = {"linux", "2.1.0", "desk-pc"};

  FakeShell shell;
  std::string link = peer->WebLink(peer->NewCode());
  shell.Copy(link);
  auto board = NewPasteboard(shell.Reader(), shell.Changes(true));
  qp_testing::Channel offered;
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::jthread watcher([&, ctx = ctx] {
    Watch(ctx, *board, 0s, [&](const pairing::Payload& p) {
      remote->Offer(p);
      offered.Put(p.Code);
    });
  });
  ASSERT_TRUE(offered.Take());
  ASSERT_TRUE(peer->WaitHellos(1));  // paired as a remote desktop and linked
  EXPECT_EQ(remote->Status().State, "connected");
  shell.Copy("some text");
  shell.Copy(link);
  ASSERT_TRUE(offered.Take());
  stop();
  watcher.join();
  int claims = 0;
  for (auto& call : routes->Calls()) claims += call.method == "ClaimAgentPairing";
  EXPECT_EQ(claims, 1);
  remote.reset();
}

}  // namespace
}  // namespace quillpost::remote
