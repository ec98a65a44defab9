// Event-stream framing, limits, idle time-out and reconnection, against the fake server's chunked
// answers on a fake clock.
#include "sablekit/sse/stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/fakeserver/fake_server.h"
#include "testing/support/channel.h"

namespace sablekit::sse {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;

const base::Context kBackground = base::Context::Background();

using qp_testing::Channel;

std::vector<std::string> readAll(std::string_view input, std::size_t chunk, EventReader& reader,
                                 std::optional<base::Error>* error = nullptr) {
  std::vector<std::string> events;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    auto r = reader.Feed(input.substr(at, chunk), [&](std::string_view d) { events.emplace_back(d); });
    if (!r) {
      if (error) *error = r.error();
      break;
    }
  }
  return events;
}

TEST(EventReader, FramesEventsWhateverTheChunking) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"one space removed, none added", "data: one\ndata:two\n\n", {"one\ntwo"}},
      {"only the first space is removed", "data:  two spaces\n\n", {" two spaces"}},
      {"event and id lines alone give nothing", "event: x\nid: 7\nretry: 10\n\n", {}},
      {"comments are ignored", ": hello\ndata: x\n: bye\n\n", {"x"}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"an empty data line still makes an event", "data:\n\n", {""}},
      {"a field named only data is not a data line", "data\n\n", {}},
      {"blank lines without data do nothing", "\n\n\r\n", {}},
      {"an event cut off by the end is dropped", "data: first\n\ndata: last\n", {"first"}},
      {"several events", "data: 1\n\ndata: 2\nid: 3\n\n\ndata: {\"a\":1}\n\n", {"1", "2", "{\"a\":1}"}},
      {"a bare CR inside a line is kept", "data: a\rb\n\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      EventReader reader;
      EXPECT_EQ(readAll(c.input, chunk, reader), c.events) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(EventReader, RefusesOversizedLinesAndEventsBeforeHoldingThem) {
  struct Case {
    const char* name;
    std::string input;
    const base::Error& want;
  } cases[] = {
      {"line over the limit", "data: " + std::string(20, 'x') + "\n", LineTooLong()},
      // No line end ever comes: refused as soon as the limit is passed, not kept growing.
      {"endless line", std::string(1000, 'x'), LineTooLong()},
      {"event over the limit in short lines",
       std::string("data: 0123456789\n").append("data: 0123456789\n").append("data: 0123456789\n\n"), EventTooLarge()},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      EventReader reader(/*max_line=*/16, /*max_event=*/30);
      std::optional<base::Error> err;
      auto events = readAll(c.input, chunk, reader, &err);
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err->Is(c.want)) << c.name << ": " << err->Message();
      EXPECT_TRUE(events.empty()) << c.name;
      // A failed reader stays failed: nothing after the bad line is taken as a fresh start.
      EXPECT_FALSE(reader.Feed("data: ok\n\n", [](std::string_view) { ADD_FAILURE(); })) << c.name;
    }
  }
  EventReader reader(16, 30);
  EXPECT_EQ(readAll("data: 0123456789\n\n", 1, reader), std::vector<std::string>{"0123456789"})
      << "exactly at the limits";
}

TEST(EventReader, CountsLinesSoTheCallerCanRestartItsWatchdog) {
  EventReader reader;
  auto none = [](std::string_view) {};
  EXPECT_EQ(reader.Feed(": keep", none).value(), 0u);
  EXPECT_EQ(reader.Feed("alive\n: again\n", none).value(), 2u);
}

// A route whose chunks the test writes one at a time; "end" ends the answer.
fake::Response scripted(Channel& to_server) {
  return fake::Response{.headers = {{"Content-Type", "text/event-stream"}},
                        .stream = [&to_server](fake::StreamWriter& w) {
                          while (auto chunk = to_server.Take(20s)) {
                            if (*chunk == "end" || !w.Write(*chunk)) return;
                          }
                        }};
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    server_->Route("GET", "/s", [this](const fake::Request&, const fake::Params&) { return scripted(to_server_); });
  }
  StreamOptions options() { return {.clock = &clock_, .ring = &ring_}; }
  bool ringHas(const std::string& text) {
    for (const auto& line : ring_.Recent(500)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Channel to_server_, to_test_;  // outlive the server, whose stream functions use them
  base::FakeClock clock_;
  debuglog::Ring ring_{clock_};
  std::unique_ptr<fake::FakeServer> server_;
};

TEST_F(StreamTest, OpensThenDeliversEventsUntilTheServerCloses) {
  base::Result<void> r;
  std::jthread reader([&] {
    r = Stream(
        kBackground, server_->Origin() + "/s?topic=t", [&] { to_test_.Put("open"); },
        [&](std::string_view d) { to_test_.Put("data " + std::string(d)); }, options());
    to_test_.Put("returned");
  });
  EXPECT_EQ(to_test_.Take(), "open");
  to_server_.Put("data: hel");
  to_server_.Put("lo\n\ndata: {\"topic\":\"t\"}\n");
  EXPECT_EQ(to_test_.Take(), "data hello");
  to_server_.Put("\ndata: never finished\n");
  EXPECT_EQ(to_test_.Take(), "data {\"topic\":\"t\"}");
  to_server_.Put("end");
  EXPECT_EQ(to_test_.Take(), "returned");
  EXPECT_TRUE(r) << r.error().Message();
  auto requests = server_->Requests("GET", "/s");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
}

TEST_F(StreamTest, RefusedStatusesAreNotFollowed) {
  for (int status : {302, 401, 500}) {
    server_->Route("GET", "/r", [status, this](const fake::Request&, const fake::Params&) {
      return fake::Response{status, {{"Location", server_->Origin() + "/s"}}, "no"};
    });
    bool opened = false;
    auto r = Stream(
        kBackground, server_->Origin() + "/r", [&] { opened = true; }, [](std::string_view) {}, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "SSE HTTP " + std::to_string(status));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(ringHas("SSE rejected status=" + std::to_string(status)));
  }
  EXPECT_TRUE(server_->Requests("GET", "/s").empty()) << "a redirect was followed";
}

TEST_F(StreamTest, EndsAfterNinetySecondsWithoutALine) {
  base::Result<void> r;
  std::jthread reader([&] {
    r = Stream(
        kBackground, server_->Origin() + "/s", [&] { to_test_.Put("open"); },
        [&](std::string_view d) { to_test_.Put(std::string(d)); }, options());
    to_test_.Put("returned");
  });
  ASSERT_EQ(to_test_.Take(), "open");
  clock_.Advance(89s);
  to_server_.Put("data: 1\n\n");
  // The event shows the stream outlived 89 s; its line restarted the watchdog before it was handed on.
  ASSERT_EQ(to_test_.Take(), "1");
  clock_.Advance(89s);
  to_server_.Put("data: 2\n\n");
  ASSERT_EQ(to_test_.Take(), "2");
  clock_.Advance(90s);
  EXPECT_EQ(to_test_.Take(), "returned");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "event stream: nothing received for 90 s");
  to_server_.Put("end");
}

TEST_F(StreamTest, AnOversizedLineEndsTheStreamPromptly) {
  base::Result<void> r;
  std::jthread reader([&] {
    auto o = options();
    o.max_line = 64;
    r = Stream(
        kBackground, server_->Origin() + "/s", nullptr, [&](std::string_view) {}, o);
    to_test_.Put("returned");
  });
  to_server_.Put(std::string(40, 'x'));
  to_server_.Put(std::string(40, 'x'));  // no line end: refused once past the limit
  EXPECT_EQ(to_test_.Take(), "returned");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(LineTooLong())) << r.error().Message();
  to_server_.Put("end");
}

TEST_F(StreamTest, TheCallersCancellationIsTheError) {
  auto [ctx, cancel] = base::WithCancel(kBackground);
  base::Result<void> r;
  std::jthread reader([&, ctx = ctx] {
    r = Stream(
        ctx, server_->Origin() + "/s", [&] { to_test_.Put("open"); }, [](std::string_view) {}, options());
    to_test_.Put("returned");
  });
  ASSERT_EQ(to_test_.Take(), "open");
  cancel();
  EXPECT_EQ(to_test_.Take(2s), "returned");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
  to_server_.Put("end");
}

TEST_F(StreamTest, ErrorsNeverCarryTheAddressQuery) {
  // A closed port: the transport error names the address, but not its token.
  std::string url = server_->Origin();
  server_.reset();
  auto r = Stream(
      kBackground, url + "/s?topic=t&token=s3cr3t-token", nullptr, [](std::string_view) {}, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
  for (const auto& line : ring_.Recent(500)) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(Backoff, DoublesToItsCeilingAndStartsAgainAfterReset) {
  Backoff b(1s, 5s);
  std::vector<base::Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(b.Next());
  EXPECT_EQ(got, (std::vector<base::Duration>{1s, 2s, 4s, 5s, 5s}));
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
}

// Follow against a server that refuses at once, then holds one stream open for over a minute.
TEST_F(StreamTest, FollowBacksOffAndStartsAgainAfterALongStream) {
  std::atomic<bool> hold_open = false;
  server_->Route("GET", "/f", [&](const fake::Request&, const fake::Params&) {
    if (hold_open) return scripted(to_server_);
    return fake::Response{503, {}, ""};
  });
  auto [ctx, cancel] = base::WithCancel(kBackground);
  std::jthread follower([&, ctx = ctx] {
    Follow(ctx,
           {.Address = [&](const base::Context&, int attempt) -> base::Result<std::string> {
              to_test_.Put("attempt " + std::to_string(attempt));
              return server_->Origin() + "/f";
            },
            .OnOpen = [&] { to_test_.Put("open"); },
            .OnData = [](std::string_view) {},
            .OnEnd = [&](const base::Result<void>& end) { to_test_.Put(end ? "end" : end.error().Message()); }},
           options());
    to_test_.Put("returned");
  });
  // Only the back-off sleep is pending after an attempt ended; fake timers fire inside Advance,
  // so the count shows exactly whether the wait is over.
  auto expectWait = [&](base::Duration wait, int next_attempt) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "waited less than " << wait.count();
    clock_.Advance(1ms);
    EXPECT_EQ(to_test_.Take(), "attempt " + std::to_string(next_attempt));
  };
  EXPECT_EQ(to_test_.Take(), "attempt 0");
  int attempt = 0;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    EXPECT_EQ(to_test_.Take(), "SSE HTTP 503");
    if (attempt == 6) hold_open = true;
    expectWait(wait, ++attempt);
  }
  EXPECT_EQ(to_test_.Take(), "open");
  clock_.Advance(61s);
  to_server_.Put("end");
  EXPECT_EQ(to_test_.Take(), "end");
  hold_open = false;
  expectWait(1s, ++attempt);
  EXPECT_EQ(to_test_.Take(), "SSE HTTP 503");
  expectWait(2s, ++attempt);
  EXPECT_EQ(to_test_.Take(), "SSE HTTP 503");
  cancel();
  EXPECT_EQ(to_test_.Take(2s), "returned");
}

}  // namespace
}  // namespace sablekit::sse
