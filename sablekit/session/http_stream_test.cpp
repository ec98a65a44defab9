// Streamed answers and TLS, against the fake server's chunked writer and TLS listener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sablekit/session/http_client.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/channel.h"
#include "testing/support/temp_dir.h"

namespace sablekit::session {
namespace {

using namespace std::chrono_literals;
namespace fake = qp_testing::fakeserver;
namespace fs = std::filesystem;

// One background context serves every call here; the cancellation case derives its own context
// from it with WithCancel.
const base::Context kBackground = base::Context::Background();

using qp_testing::Channel;

// A stream whose chunks the test writes one at a time through `to_server`; "end" ends the answer.
fake::Response scriptedStream(Channel& to_server) {
  // The stream function runs on the server side. It passes on each chunk the test sends until Take
  // yields no value, the test sends "end", or a Write returns false.
  return fake::Response{.headers = {{"Content-Type", "text/event-stream"}},
                        .stream = [&to_server](fake::StreamWriter& w) {
                          while (auto chunk = to_server.Take()) {
                            // "end" is consumed here and never written, so the client sees the
                            // answer finish without it.
                            if (*chunk == "end" || !w.Write(*chunk)) return;
                          }
                        }};
}

// The two channels keep the test and the client in lockstep. The test hands the server one chunk,
// then waits for the client's callback to echo it, which only works if chunks are delivered as
// they arrive and not buffered until the end.
TEST(HTTPClientStream, ChunksArriveAsTheyAreWritten) {
  Channel to_server, to_test;  // outlives the server, which joins the stream functions that use it
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/events", [&](const fake::Request&, const fake::Params&) { return scriptedStream(to_server); });
  base::Result<void> r;
  // Stream blocks until the answer ends, so it runs on its own thread while the main thread drives
  // the server.
  std::jthread caller([&] {
    r = HTTPClient(5s).Stream(kBackground, {.URL = server->Origin() + "/events"},
                              {.OnHeaders =
                                   [&](int status, const HTTPHeaders& headers) {
                                     // Status and Content-Type are reported as one string, for
                                     // example "headers 200 text/event-stream". The lookup is done
                                     // by wrapping the received headers in an HTTPResponse.
                                     to_test.Put("headers " + std::to_string(status) + " " +
                                                 HTTPResponse{.Headers = headers}.Header("Content-Type"));
                                     return true;
                                   },
                               .OnData =
                                   [&](std::string_view chunk) {
                                     to_test.Put(std::string(chunk));
                                     return true;
                                   }});
    // This is only sent after Stream returns, so "returned" can reach the test only after every
    // chunk has.
    to_test.Put("returned");
  });
  // Each chunk reaches the client before the next is written: nothing waits for the answer's end.
  EXPECT_EQ(to_test.Take(), "headers 200 text/event-stream");
  // ": ping\n" is expected back unchanged, so OnData receives raw chunks and they are not parsed
  // as events.
  for (std::string chunk : {"data: one\n\n", ": ping\n", "data: two\n\n"}) {
    to_server.Put(chunk);
    EXPECT_EQ(to_test.Take(), chunk);
  }
  // "end" makes the stream function return, which finishes the answer and lets Stream return.
  to_server.Put("end");
  EXPECT_EQ(to_test.Take(), "returned");
  // The caller thread writes `r`, so it is joined before `r` is read.
  caller.join();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(HTTPClientStream, NoTotalTimeOutButAnIdleLimit) {
  Channel to_server, received;  // outlives the server, which joins the stream functions that use it
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/events", [&](const fake::Request&, const fake::Params&) { return scriptedStream(to_server); });
  base::FakeClock clock;
  // The stream runs for 55 fake seconds in all, far past this 1 s total time-out, and is ended
  // only by the idle limit.
  HTTPClient client(1s, clock);  // the client's total time-out, which a stream ignores
  base::Result<void> r;
  std::atomic<bool> returned{false};
  {
    std::jthread caller([&] {
      r = client.Stream(kBackground, {.URL = server->Origin() + "/events"},
                        {.OnData =
                             [&](std::string_view chunk) {
                               received.Put(std::string(chunk));
                               return true;
                             },
                         .ConnectTimeout = 5s,
                         .IdleTimeout = 30s});
      returned = true;
    });
    to_server.Put("a");
    EXPECT_EQ(received.Take(), "a");
    // 25 s is under the 30 s idle limit, so the stream carries on.
    clock.Advance(25s);
    to_server.Put("b");
    EXPECT_EQ(received.Take(), "b");  // 25 s quiet, then a chunk: the idle limit starts again
    // Now 29 s have passed since "b", still 1 s short of the limit, so Stream must not have
    // returned.
    clock.Advance(29s);
    EXPECT_FALSE(returned.load());
    // This brings the quiet time since "b" to 30 s, which trips the idle limit. The closing brace
    // then waits for Stream to return.
    clock.Advance(1s);
  }
  // The stream function is still blocked in Take. "end" lets it return so that destroying the
  // server can join it.
  to_server.Put("end");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().Message();
  // The message names the method, the URL and the limit in milliseconds, so 30 s appears as 30000.
  EXPECT_EQ(r.error().Message(), "GET " + server->Origin() + "/events: nothing received for 30000 ms");
}

TEST(HTTPClientStream, ACallbackOrTheContextEndsANeverEndingStream) {
  std::atomic<bool> writer_saw_end{false};  // outlives the server, which joins the stream function
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/events", [&](const fake::Request&, const fake::Params&) {
    return fake::Response{.stream = [&](fake::StreamWriter& w) {
      // The server writes without end until a Write fails, then sets the flag. This shows that a
      // client ending the stream is noticed by the writer.
      while (w.Write("data: tick\n\n")) {
      }
      writer_saw_end = true;
    }};
  });
  HTTPClient client(1s);

  // The data callback stops it: no error.
  int chunks = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Stream(kBackground, {.URL = server->Origin() + "/events"},
                         {.OnData = [&](std::string_view) { return ++chunks < 3; }});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(chunks, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The context ends it: its error.
  auto [ctx, cancel] = base::WithCancel(kBackground);
  start = std::chrono::steady_clock::now();
  r = client.Stream(ctx, {.URL = server->Origin() + "/events"}, {.OnData = [&](std::string_view) {
                      // Cancelling from inside the callback makes Stream return the context's
                      // Canceled error instead of success.
                      cancel();
                      return true;
                    }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The flag can only be read reliably once the server has joined the writer.
  server.reset();  // joins the stream functions
  EXPECT_TRUE(writer_saw_end.load());
}

TEST(HTTPClientDownload, ABodyWithoutAStatedLengthIsCappedWhileItArrives) {
  auto server = fake::FakeServer::Start().value();
  server->Route("GET", "/endless", [](const fake::Request&, const fake::Params&) {
    return fake::Response{.stream = [](fake::StreamWriter& w) {
      const std::string block(4096, 'x');
      while (w.Write(block)) {
      }
    }};
  });
  server->Route("GET", "/chunked", [](const fake::Request&, const fake::Params&) {
    return fake::Response{.stream = [](fake::StreamWriter& w) {
      // Ten 1000-byte writes make exactly 10000 bytes, equal to MaxBytes, so the cap is reached
      // but not passed.
      for (int i = 0; i < 10; ++i) w.Write(std::string(1000, static_cast<char>('0' + i)));
    }};
  });
  qp_testing::TempDir dir;
  // Starting at 1 means the later nullopt check proves that Progress ran and reported no total,
  // not just that it was never called.
  std::optional<std::uint64_t> last_total = 1;
  auto ok = HTTPClient(10s).Download(
      kBackground, {.URL = server->Origin() + "/chunked"},
      {.Path = dir / "f", .MaxBytes = 10000, .Progress = [&](std::uint64_t, std::optional<std::uint64_t> total) {
         last_total = total;
       }});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Saved);
  EXPECT_EQ(ok->Bytes, 10000u);
  EXPECT_EQ(last_total, std::nullopt);
  EXPECT_EQ(qp_testing::ReadFile(dir / "f").size(), 10000u);

  auto r = HTTPClient(10s).Download(kBackground, {.URL = server->Origin() + "/endless"},
                                    {.Path = dir / "g", .MaxBytes = 1u << 20});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(TooLarge())) << r.error().Message();
  // A failed download leaves neither the target nor any other file: the directory holds only "f".
  EXPECT_FALSE(fs::exists(dir / "g"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(HTTPClientTLS, VerifiesTheServerAgainstTheGivenCertificates) {
  auto server = fake::FakeServer::Start({.tls = true}).value();
  ASSERT_TRUE(server->Origin().starts_with("https://")) << server->Origin();
  server->Route("GET", "/hello",
                [](const fake::Request&, const fake::Params&) { return fake::Response{.body = "hello over TLS"}; });
  // The port builds a "localhost" URL for the same server, and both the address and the name are
  // expected to verify.
  const std::string port = std::to_string(server->Port());
  const HTTPClientOptions trusted{.CAFile = server->CertificatePath()};
  struct Case {
    std::string name;
    std::string url;
    HTTPClientOptions options;
    bool want_ok;
  } cases[] = {
      {"trusted, by address", server->Origin() + "/hello", trusted, true},
      {"trusted, by name", "https://localhost:" + port + "/hello", trusted, true},
      {"the system's store does not know it", server->Origin() + "/hello", {}, false},
      {"missing certificate file", server->Origin() + "/hello", {.CAFile = "/nonexistent/ca.pem"}, false},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    // Each case builds its own client from its options; empty options leave the client to the
    // system's certificate store.
    HTTPClient client(5s, base::RealClock(), c.options);
    // The same URL goes through Do, Stream and Download, so all three paths are checked against
    // the same TLS setup.
    auto r = client.Do(kBackground, {.URL = c.url});
    std::string body;
    auto s = client.Stream(kBackground, {.URL = c.url}, {.OnData = [&](std::string_view d) {
                             body += d;
                             return true;
                           }});
    qp_testing::TempDir dir;
    auto d = client.Download(kBackground, {.URL = c.url}, {.Path = dir / "f"});
    EXPECT_EQ(r.has_value(), c.want_ok) << c.name << ": " << (r ? "" : r.error().Message());
    EXPECT_EQ(s.has_value(), c.want_ok) << c.name;
    EXPECT_EQ(d.has_value(), c.want_ok) << c.name;
    if (c.want_ok && r && s && d) {
      EXPECT_EQ(r->Body, "hello over TLS");
      EXPECT_EQ(body, "hello over TLS");
      EXPECT_EQ(qp_testing::ReadFile(dir / "f"), "hello over TLS");
    }
    // An unverified server never sees the request.
    EXPECT_EQ(server->Requests().size(), c.want_ok ? 3u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace sablekit::session
