/*
 * A bare HTTP and WebSocket client for tests. Connect opens a loopback TCP connection to the given
 * port, with TLS on top when a trusted PEM path is given. Every read and write goes through ssl_
 * when it is set and through the plain socket otherwise. Reads collect in in_ through fill,
 * bounded by a deadline; ReadResponse and ReadFrame consume from the front of in_ and leave any
 * extra bytes for the next read. Upgrade sends a handshake and reads its answer, after which
 * SendFrame and ReadFrame exchange frames over the same buffer.
 */
#include "testing/fakeserver/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace qp_testing::fakeserver {

using sablekit::base::Fail;
using sablekit::base::Result;
using Clock = std::chrono::steady_clock;

int RawFrame::CloseCode() const {
  // The close code is the first two payload bytes, big-endian: 0x03 0xE8 gives 1000. A frame that
  // is not a close (opcode 8), or a close with no code, gives 0.
  if (opcode != 8 || payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

Result<std::unique_ptr<RawClient>> RawClient::Connect(std::uint16_t port, const std::string& trusted_pem) {
  // On any failure below, the partly built client is destroyed, which closes the socket and frees
  // whichever TLS objects exist.
  std::unique_ptr<RawClient> c(new RawClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Fail("raw client: socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("raw client: connect: " + std::string(std::strerror(errno)));
  }
  // An empty PEM path means plain TCP.
  if (trusted_pem.empty()) return c;

  // TLS writes (the handshake's too) go through write(), which takes no MSG_NOSIGNAL: a server
  // that already closed the connection must fail the call, not end the test program.
  static const bool pipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeIgnored;
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_ || SSL_CTX_load_verify_locations(c->ctx_, trusted_pem.c_str(), nullptr) != 1) {
    return Fail("raw client: load " + trusted_pem);
  }
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
  SSL_set_fd(c->ssl_, c->fd_);
  if (SSL_connect(c->ssl_) != 1) {
    // The error text joins OpenSSL's first queued error with the certificate verify result, so a
    // trust failure shows apart from other handshake errors.
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return Fail("raw client: TLS handshake: " + std::string(text) +
                " (verify: " + X509_verify_cert_error_string(SSL_get_verify_result(c->ssl_)) + ")");
  }
  return c;
}

RawClient::~RawClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RawClient::Send(std::string_view bytes) {
  // Loops until every byte is written, because a single send may take only part of them.
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path.
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ERR_clear_error();
      return Fail("raw client: send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool RawClient::fill(Clock::time_point deadline) {
  // Polls only when OpenSSL holds no already decrypted bytes, since such bytes would not make the
  // socket readable. Returns false on timeout, end of stream or error, leaving in_ unchanged.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  }
  char buf[16384];
  long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads until in_ holds at least n bytes: need(10) with 4 bytes buffered keeps reading until 10 or
// more are in.
bool RawClient::need(std::size_t n, Clock::time_point deadline) {
  while (in_.size() < n) {
    if (!fill(deadline)) return false;
  }
  return true;
}

// True once a read hits end of stream or an error within the limit. Data read in the meantime is
// thrown away and never added to in_.
bool RawClient::ClosedWithin(Millis limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    }
    char buf[4096];
    long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ERR_clear_error();
      return true;
    }
  }
  return false;
}

// Reads until the deadline passes or the connection ends, then returns everything buffered,
// including bytes left over from earlier reads.
std::string RawClient::ReadFor(Millis limit) {
  auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  return std::exchange(in_, "");
}

Result<RawResponse> RawClient::ReadResponse(Millis limit, bool head) {
  auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return Fail("raw client: no complete answer header (got \"" + in_ + "\")");
  }
  std::string header = in_.substr(0, end + 2);
  // Bytes past the blank line stay in in_ as the start of the body.
  in_.erase(0, end + 4);
  RawResponse out;
  // The header keeps its final CRLF, so the loop below finds an end for the last header line.
  auto line_end = header.find("\r\n");
  std::string status_line = header.substr(0, line_end);
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return Fail("raw client: bad status line");
  // The status is the three digits after "HTTP/1.x ", so "HTTP/1.1 404 Not Found" gives 404.
  out.status = std::stoi(status_line.substr(9, 3));
  for (auto pos = line_end + 2; pos < header.size();) {
    auto next = header.find("\r\n", pos);
    std::string line = header.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // HEAD answers, 1xx, 204 and 304 carry no body, so nothing more is read.
  if (head || out.status / 100 == 1 || out.status == 204 || out.status == 304) return out;

  // Each chunk is a hex size line, the data, then a CRLF: "1a\r\n" announces 26 bytes, so 4 + 26 +
  // 2 bytes are needed. The zero-size chunk ends the body.
  if (::strcasecmp(out.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return Fail("raw client: chunk size missing");
      }
      std::size_t size = 0;
      std::from_chars(in_.data(), in_.data() + eol, size, 16);
      if (!need(eol + 2 + size + 2, deadline)) return Fail("raw client: chunk cut short");
      out.body += in_.substr(eol + 2, size);
      in_.erase(0, eol + 2 + size + 2);
      if (size == 0) return out;
    }
  }
  if (auto length = out.Header("Content-Length"); !length.empty()) {
    std::size_t size = std::stoull(length);
    if (!need(size, deadline)) return Fail("raw client: body cut short");
    out.body = in_.substr(0, size);
    in_.erase(0, size);
    return out;
  }
  // With neither chunking nor a length, the body runs until the connection ends or the deadline
  // passes.
  while (fill(deadline)) {
  }
  out.body = std::exchange(in_, "");
  return out;
}

Result<RawResponse> RawClient::Upgrade(const std::string& target, const std::string& extra_headers) {
  // The handshake key is fixed. Each header in extra_headers must end with its own CRLF, because
  // the blank line that ends the request follows them directly.
  auto sent = Send("GET " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                   extra_headers + "\r\n");
  if (!sent) return Fail(sent.error());
  return ReadResponse(Millis(10000));
}

Result<void> RawClient::SendFrame(int opcode, std::string_view payload) {
  std::string frame;
  // FIN is always set, so each payload goes out as one unfragmented frame.
  frame += static_cast<char>(0x80 | opcode);
  // A payload under 126 bytes fits in the second byte. Up to 65535 bytes uses 126 plus two length
  // bytes, so 300 gives 0x01 0x2C, and anything larger uses 127 plus eight bytes. The high bit of
  // the second byte marks the frame as masked, as client frames must be.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  unsigned char mask[4];
  // Each frame gets a fresh random mask, and payload byte i is XORed with mask[i % 4].
  RAND_bytes(mask, sizeof mask);
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return Send(frame);
}

Result<void> RawClient::SendClose(int code) {
  // The code goes big-endian, so 1000 becomes 0x03 0xE8.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return SendFrame(8, payload);
}

Result<RawFrame> RawClient::ReadFrame(Millis limit) {
  // Parses one frame from the front of in_, waiting for more bytes as each part is needed. Only
  // the opcode is kept from the first byte; FIN and the other flags are not.
  auto deadline = Clock::now() + limit;
  if (!need(2, deadline)) return Fail("raw client: no frame");
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
  RawFrame frame;
  frame.opcode = byte(0) & 0x0f;
  std::uint64_t size = byte(1) & 0x7f;
  std::size_t at = 2;
  if (size == 126 || size == 127) {
    std::size_t bytes = size == 126 ? 2 : 8;
    if (!need(at + bytes, deadline)) return Fail("raw client: frame length cut short");
    size = 0;
    for (std::size_t i = 0; i < bytes; ++i) size = (size << 8) | byte(at + i);
    at += bytes;
  }
  // Server frames must be unmasked, so a set mask bit fails the read.
  if (byte(1) & 0x80) return Fail("raw client: the server masked a frame");
  if (!need(at + size, deadline)) return Fail("raw client: frame cut short");
  frame.payload = in_.substr(at, size);
  // Only this frame's bytes are removed, so a following frame that was already read stays
  // buffered.
  in_.erase(0, at + size);
  return frame;
}

}  // namespace qp_testing::fakeserver
