#include "src/platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "testing/support/temp_dir.h"

namespace quillpost::platform {
namespace {

using Args = std::vector<std::string>;

// Collects what the hook receives.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Args> launches;  // guarded by mu

  SingleInstance::Hook hook() {
    return [this](Args args) {
      std::lock_guard lock(mu);
      launches.push_back(std::move(args));
      cv.notify_all();
    };
  }
  std::vector<Args> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    return launches;
  }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp / "run");
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  auto second = SingleInstance::Acquire(tmp / "run");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning()));

  // A launch that connects before the first serves waits in the backlog.
  std::jthread early([&] { EXPECT_TRUE(SingleInstance::HandOver(tmp / "run", {"quillpost://a", "b c"}).has_value()); });
  (*first)->Serve(got.hook());
  early.join();
  ASSERT_TRUE(SingleInstance::HandOver(tmp / "run", {}).has_value());
  auto launches = got.waitFor(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], (Args{"quillpost://a", "b c"}));
  EXPECT_EQ(launches[1], Args{});

  // Once the first lets go, the next launch becomes the first, and nobody answers a hand-over.
  (*first)->Close();
  EXPECT_FALSE(SingleInstance::HandOver(tmp / "run", {"x"}, std::chrono::milliseconds(100)).has_value());
  auto next = SingleInstance::Acquire(tmp / "run");
  EXPECT_TRUE(next.has_value());
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndServingGoesOn) {
  qp_testing::TempDir tmp;
  Received got;
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value());
  (*first)->Serve(got.hook());

  for (const std::string& bad :
       std::vector<std::string>{"not json", "[1,2]", "{\"a\":\"b\"}", std::string(70 * 1024, '[')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (tmp / "instance.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "acknowledged " << bad.substr(0, 20);
    ::close(fd);
  }
  ASSERT_TRUE(SingleInstance::HandOver(tmp.path(), {"ok"}).has_value());
  auto launches = got.waitFor(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], Args{"ok"});
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  qp_testing::TempDir tmp;
  qp_testing::WriteFile(tmp / "instance.sock", "left over");
  Received got;  // outlives the instance, whose thread calls into it
  auto first = SingleInstance::Acquire(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  (*first)->Serve(got.hook());
  EXPECT_TRUE(SingleInstance::HandOver(tmp.path(), {"x"}).has_value());
  EXPECT_EQ(got.waitFor(1).size(), 1u);
}

}  // namespace
}  // namespace quillpost::platform
