// A bare client for tests that must send what a proper client never would (half requests,
// malformed lines, huge headers) or speak WebSocket without a library: one TCP connection to
// 127.0.0.1, optionally TLS with the certificate checked against a trusted PEM file.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"
#include "testing/fakeserver/http_server.h"

namespace qp_testing::fakeserver {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;  // chunked bodies are decoded

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct RawFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  int CloseCode() const;  // of a close frame; 0 when it carries none
};

class RawClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port. With trusted_pem set it speaks TLS and accepts only a
  // certificate for 127.0.0.1 that chains to that file.
  static sablekit::base::Result<std::unique_ptr<RawClient>> Connect(std::uint16_t port,
                                                                    const std::string& trusted_pem = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  sablekit::base::Result<void> Send(std::string_view bytes);
  // One HTTP answer; `head` for the answer to a HEAD request (no body whatever it says).
  sablekit::base::Result<RawResponse> ReadResponse(Millis limit = Millis(10000), bool head = false);
  // True when the server ends the connection within `limit` (whatever it sent before).
  bool ClosedWithin(Millis limit);
  // Whatever arrived within `limit`, or until the connection ended.
  std::string ReadFor(Millis limit);

  // Sends a WebSocket upgrade for target with the extra header lines ("Name: value\r\n" each)
  // and reads the answer (101 when accepted).
  sablekit::base::Result<RawResponse> Upgrade(const std::string& target, const std::string& extra_headers = "");
  // Sends one masked frame.
  sablekit::base::Result<void> SendFrame(int opcode, std::string_view payload);
  sablekit::base::Result<void> SendText(std::string_view text) { return SendFrame(1, text); }
  sablekit::base::Result<void> SendClose(int code);
  // The next frame from the server.
  sablekit::base::Result<RawFrame> ReadFrame(Millis limit = Millis(10000));

 private:
  RawClient() = default;
  // Reads more into in_; false at the end of the stream, on error or when the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool need(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

}  // namespace qp_testing::fakeserver
