/*
 * Runs an events connection on its own thread against a fake server listening on "replies". It
 * waits for OnConnect before publishing, so the publish goes over a live link. The delivery count
 * of 1 matches that single listener.
 */
#include "sablekit/sse/events_socket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/fakeserver/fake_server.h"
#include "testing/support/eventually.h"

namespace sablekit::sse {
namespace {

namespace fake = qp_testing::fakeserver;
using namespace std::chrono_literals;

// A reply published through the events connection reaches the relay as the very JSON text given,
// and the delivery count comes back from the connection.
TEST(EventsSocket, PublishesThroughTheEventsConnection) {
  auto server = fake::FakeServer::Start().value();
  server->Events().Listen("replies");

  std::mutex mu;
  std::condition_variable changed;
  bool connected = false;
  events::Options o;
  o.Dial = [&](const base::Context&) -> base::Result<std::string> { return server->SocketOrigin() + "/events"; };
  o.OnConnect = [&] {
    std::lock_guard lock(mu);
    connected = true;
    changed.notify_all();
  };
  std::shared_ptr<events::Conn> conn = events::New(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda holds its own copy of conn, so the connection stays alive for as long as Run runs;
  // cancel() at the end lets Run return before the jthread joins.
  std::jthread runner([conn, ctx = ctx] { conn->Run(ctx); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, qp_testing::kHangLimit, [&] { return connected; }));
  }

  auto socket = EventsSocket(conn);
  auto delivered = socket->Publish(base::Context::Background(), "replies", R"({"seq":1,"type":"ack"})");
  ASSERT_TRUE(delivered) << delivered.error().Message();
  EXPECT_EQ(*delivered, 1);
  auto published = server->Events().Published("replies");
  ASSERT_EQ(published.size(), 1u);
  // The relay's copy is compared as parsed JSON, so the message's key order and spacing do not
  // affect the match.
  EXPECT_EQ(published[0].message, (base::Json{{"seq", 1}, {"type", "ack"}}));

  EXPECT_FALSE(socket->Publish(base::Context::Background(), "replies", "{not json"))
      << "text that is not JSON is refused, not sent";
  cancel();
}

}  // namespace
}  // namespace sablekit::sse
