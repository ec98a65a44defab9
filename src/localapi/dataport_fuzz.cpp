// Fuzz target over the data port's request reading up to the handler: an input is the bytes a
// client sends on one connection (any number of requests: headers, chunked bodies with
// extensions and trailers, "Expect: 100-continue"), fed to a real session over a local socket
// pair. A stub handler runs the real Host, Origin and target checks and then counts the body
// bytes that reach it, which may never exceed the route's limit. With QP_FUZZ_SEEDS=<folder> it
// first writes valid and hostile requests there, up to the real limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "src/localapi/server.h"
#include "src/localapi/session_internal.h"

namespace {

namespace localapi = quillpost::localapi;
namespace detail = localapi::detail;
namespace net = boost::asio;
namespace http = boost::beast::http;
using Local = net::local::stream_protocol;

constexpr int kPort = 14600;
const std::string kHost = "Host: localhost:14600\r\n";

class CountingExchange final : public detail::Exchange {
 public:
  explicit CountingExchange(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t BodyLimit() const override { return limit_; }
  void Body(std::string_view bytes) override {
    received_ += bytes.size();
    if (received_ > limit_) std::abort();  // a body over its limit reached the route
  }
  detail::Response Answer(const detail::Header&, bool) override {
    return detail::Text(http::status::ok, std::to_string(received_));
  }

 private:
  const std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

class StubHandler final : public detail::Handler {
 public:
  std::variant<detail::Response, std::unique_ptr<detail::Exchange>> Admit(const detail::Header& req) override {
    auto checked = detail::CheckRequest(req, kPort, origins_);
    if (auto* refusal = std::get_if<detail::Response>(&checked)) return std::move(*refusal);
    const bool upload = std::get<detail::Checked>(checked).url.path == "/upload";
    return std::make_unique<CountingExchange>(upload ? localapi::kMaxUploadBody : detail::kSmallBody);
  }

 private:
  localapi::Origins origins_{{"https://app.example"}, {}};
};

std::string chunked(std::string_view body, std::size_t chunk, std::string_view extension) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    auto piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += size + std::string(extension) + "\r\n" + std::string(piece) + "\r\n";
  }
  return out + "0\r\n";
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string post = "POST /upload?docid=5 HTTP/1.1\r\n" + kHost + "X-Quillpost-Token: t\r\n";
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n"
      "\xff\xd8\xff page\r\n--b--\r\n";
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\n" + kHost + "\r\n",
      "GET /Scan-p1.jpg?w=100&t=tok HTTP/1.1\r\n" + kHost + "Origin: https://app.example\r\n\r\n" +
          "GET / HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
      "OPTIONS /upload HTTP/1.1\r\n" + kHost + "Origin: https://app.example\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example:14600\r\n\r\n",
      "GET / HTTP/1.1\r\n" + kHost + "Origin: https://evil.example\r\n\r\n",
      "GET http://localhost:14600/ HTTP/1.1\r\n" + kHost + "\r\n",
      post + "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form,
      post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(form, 7, ";name=\"value\"") + "Trailer-A: 1\r\n\r\n",
      // A header at its limit, and one over it.
      "GET / HTTP/1.1\r\n" + kHost + "X-Pad: " + std::string(detail::kHeaderLimit - 64, 'p') + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + kHost + "X-Pad: " + std::string(detail::kHeaderLimit, 'p') + "\r\n\r\n",
      // A small route's body at its limit and over it, by length and in chunks.
      "POST / HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(detail::kSmallBody) + "\r\n\r\n" +
          std::string(detail::kSmallBody, 'x'),
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" +
          chunked(std::string(detail::kSmallBody + 1, 'x'), 4096, "") + "\r\n",
      // Framing that is not body: a long chunk extension and a long trailer.
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1;" +
          std::string(detail::kHeaderLimit + 10, 'e') + "\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: " +
          std::string(detail::kHeaderLimit + 10, 't') + "\r\n\r\n",
      // An upload's body over its limit: announced, and sent in chunks.
      post + "Content-Length: " + std::to_string(localapi::kMaxUploadBody + 1) + "\r\n\r\n" + form,
      post + "Transfer-Encoding: chunked\r\n\r\n" +
          chunked(std::string(localapi::kMaxUploadBody + 1, 'u'), 1 << 20, ";x") + "\r\n",
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StubHandler handler;
  net::io_context io;
  Local::socket server(io), client(io);
  net::local::connect_pair(server, client);
  // Short time-outs: every input ends with the client's end of sending, so only a session that
  // stops reading would wait for them.
  auto session = std::make_shared<detail::Session<Local>>(
      handler, detail::SessionTimeouts{std::chrono::seconds(1), std::chrono::seconds(1)}, std::move(server), nullptr);
  session->Start();
  session.reset();
  net::async_write(client, net::buffer(data, size), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.shutdown(Local::socket::shutdown_send, ignored);
  });
  std::string answers;
  std::function<void()> read;
  std::array<char, 65536> buf;
  read = [&] {
    client.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      answers.append(buf.data(), n);
      if (!ec) read();
    });
  };
  read();
  io.run();
  if (!answers.empty() && !answers.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
