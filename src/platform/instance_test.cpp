#include "src/platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Collects what the hooks receive.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Args> launches;         // guarded by mu
  std::vector<std::string> refusals;  // guarded by mu

  SingleInstance::Hook accepted() {
    return [this](Args args) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(args));
      cv.notify_all();
    };
  }
  SingleInstance::RefusedHook refused() {
    return [this](const sablekit::base::Error& why) {
      std::lock_guard lock(mu);
      refusals.push_back(why.Message());
      cv.notify_all();
    };
  }
  void serve(SingleInstance& instance) { instance.Serve(accepted(), refused()); }
  std::vector<Args> waitForLaunches(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, qp_testing::kHangLimit, [&] { return launches.size() >= n; });
    return launches;
  }
  std::vector<std::string> waitForRefusals(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, qp_testing::kHangLimit, [&] { return refusals.size() >= n; });
    return refusals;
  }
};

// A hand-over client that speaks the protocol by hand, to play a faulty or slow second launch.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  void Send(std::string_view data) { (void)!::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // The first answer line, or "" when the connection ends (or 10 s pass) without one.
  std::string ReadLine() {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

fs::path socketOf(const fs::path& dir) { return SingleInstance::SocketPath(dir).value(); }

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp / "run");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE((*first)->HandOverError().has_value());

  auto second = SingleInstance::Acquire(tmp / "run");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning()));

  // A launch that connects before the first serves waits in the backlog.
  std::jthread early([&] { EXPECT_TRUE(SingleInstance::HandOver(tmp / "run", {"quillpost://a", "b c"}).has_value()); });
  got.serve(**first);
  early.join();
  // A sender returns once it has confirmed; the hook runs on the first's side after that, so wait
  // for it before the next launch or the two may be acted on in either order.
  ASSERT_EQ(got.waitForLaunches(1).size(), 1u);
  ASSERT_TRUE(SingleInstance::HandOver(tmp / "run", {}).has_value());
  auto launches = got.waitForLaunches(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], (Args{"quillpost://a", "b c"}));
  EXPECT_EQ(launches[1], Args{});

  // Once the first lets go, the next launch becomes the first, and nobody answers a hand-over.
  (*first)->Close();
  EXPECT_FALSE(SingleInstance::HandOver(tmp / "run", {"x"}, 100ms).has_value());
  auto next = SingleInstance::Acquire(tmp / "run");
  EXPECT_TRUE(next.has_value());
  EXPECT_TRUE(got.refusals.empty()) << got.refusals[0];
}

TEST(SingleInstance, RefusedMessagesAreReportedToBothSidesAndNeverActedOn) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value());
  got.serve(**first);

  struct Case {
    std::string message;
    bool closeAfter;  // the sender ends its side after the message
    std::string reason;
  };
  const Case cases[] = {
      {"not json\n", false, "malformed: not a JSON list of texts"},
      {"[1,2]\n", false, "malformed: not a JSON list of texts"},
      {"{\"a\":\"b\"}\n", false, "malformed: not a JSON list of texts"},
      {"[\"a\"]\n[\"b\"]\n", false, "malformed: data after the message"},
      {std::string(SingleInstance::kMaxMessage + 1, '['), false, "too large: over 65536 bytes"},
      {"[\"a\"]", true, "incomplete: the connection ended before the message did"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    RawClient client(tmp / "instance.sock");
    ASSERT_TRUE(client.connected());
    client.Send(c.message);
    std::string answer;
    if (c.closeAfter) {
      client.Close();
    } else {
      answer = client.ReadLine();
    }
    auto refusals = got.waitForRefusals(++n);
    ASSERT_EQ(refusals.size(), n) << c.reason;
    EXPECT_EQ(refusals.back(), c.reason);
    if (!c.closeAfter) {
      EXPECT_EQ(answer, "refused " + c.reason);
    }
  }

  // Through the real sender, a list too large is refused with the agent's reason.
  auto large = SingleInstance::HandOver(tmp.path(), {std::string(70 * 1024, 'x')});
  ASSERT_FALSE(large.has_value());
  EXPECT_NE(large.error().Message().find("refused: too large"), std::string::npos) << large.error().Message();
  EXPECT_EQ(got.waitForRefusals(n + 1).back(), "too large: over 65536 bytes");

  ASSERT_TRUE(SingleInstance::HandOver(tmp.path(), {"ok"}).has_value());
  auto launches = got.waitForLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], Args{"ok"});
}

TEST(SingleInstance, ASenderThatDoesNotConfirmIsNotActedOn) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value());
  got.serve(**first);

  // The sender gave up (its time ran out) just as the answer came: its links must not be acted
  // on, or its retry would act on them twice.
  RawClient client(tmp / "instance.sock");
  client.Send("[\"quillpost://late\"]\n");
  EXPECT_EQ(client.ReadLine(), "accepted");
  client.Close();
  EXPECT_EQ(got.waitForRefusals(1).back(), "gave up before confirming; its arguments are dropped");

  ASSERT_TRUE(SingleInstance::HandOver(tmp.path(), {"quillpost://retry"}).has_value());
  auto launches = got.waitForLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], Args{"quillpost://retry"});
}

TEST(SingleInstance, SlowSendersDoNotHoldUpOthers) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value());
  got.serve(**first);

  // Three senders that say nothing (each may take 2 s) do not make a fourth wait behind them.
  {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<RawClient>(tmp / "instance.sock"));
    auto r = SingleInstance::HandOver(tmp.path(), {"quick"}, 1500ms);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_EQ(got.waitForLaunches(1).size(), 1u);
  auto refusals = got.waitForRefusals(3);  // the silent ones, when they hung up
  EXPECT_EQ(refusals, std::vector<std::string>(3, "incomplete: the connection ended before the message did"));
}

TEST(SingleInstance, TooManySendersAtOnceAreRefusedAsBusy) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value());
  got.serve(**first);
  {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < SingleInstance::kMaxServing; ++i) {
      slow.push_back(std::make_unique<RawClient>(tmp / "instance.sock"));
    }
    auto r = SingleInstance::HandOver(tmp.path(), {"one too many"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("refused: busy"), std::string::npos) << r.error().Message();
  }
  auto refusals = got.waitForRefusals(1 + SingleInstance::kMaxServing);
  EXPECT_EQ(std::count_if(refusals.begin(), refusals.end(), [](auto& s) { return s.starts_with("busy: "); }), 1);
  EXPECT_TRUE(got.launches.empty());
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  qp_testing::TempDir tmp;
  qp_testing::WriteFile(tmp / "instance.sock", "left over");
  Received got;  // outlives the instance, whose thread calls into it
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  got.serve(**first);
  EXPECT_TRUE(SingleInstance::HandOver(tmp.path(), {"x"}).has_value());
  EXPECT_EQ(got.waitForLaunches(1).size(), 1u);
}

// Sets TMPDIR for one test.
class TmpDirVariable {
 public:
  explicit TmpDirVariable(const fs::path& dir) {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirVariable() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SingleInstance, ALongFolderGetsAShortPrivateSocketAndNeverRunsTwice) {
  qp_testing::TempDir tmp;
  fs::create_directories(tmp / "t");
  TmpDirVariable tmpdir(tmp / "t");
  const fs::path dir = tmp / std::string(120, 'd');
  const fs::path privateDir = tmp / "t" / ("quillpost-" + std::to_string(::getuid()));

  fs::path socket = socketOf(dir);
  EXPECT_EQ(socket.parent_path(), privateDir);
  EXPECT_EQ(socketOf(dir), socket) << "both sides must find the same socket";
  EXPECT_NE(socketOf(tmp / std::string(121, 'd')), socket);

  Received got;
  {
    auto first = SingleInstance::Acquire(dir);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_FALSE((*first)->HandOverError().has_value()) << (*first)->HandOverError()->Message();
    struct stat st;
    ASSERT_EQ(::lstat(privateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    got.serve(**first);
    EXPECT_TRUE(SingleInstance::HandOver(dir, {"long"}).has_value());
    EXPECT_EQ(got.waitForLaunches(1).size(), 1u);
  }
  EXPECT_FALSE(fs::exists(socket)) << "closing removes the socket";

  // A private folder that is not ours alone (here a symbolic link) is not used: the lock is still
  // taken, and the failure is reported, never a reason to let a second one run.
  fs::create_directories(tmp / "elsewhere");
  ASSERT_TRUE(fs::remove(privateDir));  // empty once the socket is gone
  fs::create_directory_symlink(tmp / "elsewhere", privateDir);
  auto first = SingleInstance::Acquire(dir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE((*first)->HandOverError().has_value());
  EXPECT_NE((*first)->HandOverError()->Message().find("not a folder of this user"), std::string::npos)
      << (*first)->HandOverError()->Message();
  auto second = SingleInstance::Acquire(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning()));
  EXPECT_FALSE(SingleInstance::HandOver(dir, {"x"}, 200ms).has_value());
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(SingleInstance, ALockThatCannotBeTakenIsAnErrorOfItsOwn) {
  qp_testing::TempDir tmp;
  fs::create_directories(tmp / "lockdir" / "instance.lock");  // a folder where the lock file goes
  qp_testing::WriteFile(tmp / "file", "a file where the folder goes");
  for (const fs::path& dir : {tmp / "lockdir", tmp / "file"}) {
    auto r = SingleInstance::Acquire(dir);
    ASSERT_FALSE(r.has_value()) << dir;
    EXPECT_FALSE(r.error().Is(ErrAlreadyRunning())) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("single instance: ")) << r.error().Message();
  }
}

}  // namespace
}  // namespace quillpost::platform
