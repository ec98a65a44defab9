// One connection of the data port: reading requests (header limits and time-outs, chunked bodies
// and the body limits), "100 Continue", the answers and the drain after a refusal, over any
// stream socket, apart from the listeners and the routes. The server runs it over TCP; the fuzz
// target over a local socket pair with a stub handler.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/url.h"
#include "src/localapi/origins.h"

namespace quillpost::localapi::detail {

namespace base = sablekit::base;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Header = http::request_header<>;
using Response = http::response<http::string_body>;

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyReadSize = 32 * 1024;
// The read buffer holds at most a header, or a line of chunk framing and a read. A chunked body's
// trailer fields must fit in it, which keeps each of them below the 64 KiB at which Beast's
// fields throw instead of failing the parse.
inline constexpr std::size_t kReadBufferSize = kHeaderLimit + kBodyReadSize;
static_assert(kReadBufferSize < 65534);
// The body limit of every route but "/upload" (kMaxUploadBody): they are GETs.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);

// A plain-text answer.
Response Text(http::status status, std::string_view msg);

// The checks every request's header passes first: a loopback Host naming `port` (against DNS
// rebinding), an allowed Origin or none, and a target that is a path. A refusal, the answer to a
// preflight, or the checked request.
struct Checked {
  std::string cors;  // the Origin to answer with CORS headers, "" for none
  base::URL url;
};
std::variant<Response, Checked> CheckRequest(const Header& req, int port, const Origins& origins);

// An admitted request: where its body goes and who answers it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The most body the route reads.
  virtual std::uint64_t BodyLimit() const = 0;
  // The next bytes of the body.
  virtual void Body(std::string_view bytes) = 0;
  // The answer once the body is read. `bodyTooLarge`: it was over the limit and not read whole.
  virtual Response Answer(const Header& req, bool bodyTooLarge) = 0;
  // Gives `reply` the answer now or later, from any thread: a route that waits for something
  // other than the connection answers later and holds no I/O thread meanwhile. `req` lasts only
  // for the call. `peer` ends when the client closes the connection (or its sending side) before
  // the answer, so that work it no longer waits for is given up. By default Answer's, at once.
  using Reply = std::function<void(Response)>;
  virtual void Respond(const Header& req, bool bodyTooLarge, const base::Context& /*peer*/, Reply reply) {
    reply(Answer(req, bodyTooLarge));
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Checks a request's header before any of its body is read: a refusal, or the exchange that
  // takes the request.
  virtual std::variant<Response, std::unique_ptr<Exchange>> Admit(const Header& req) = 0;
};

struct SessionTimeouts {
  base::Duration Header = std::chrono::seconds(10);
  base::Duration Body = std::chrono::seconds(60);
};

template <class Protocol>
class Session : public std::enable_shared_from_this<Session<Protocol>> {
 public:
  using Stream = beast::basic_stream<Protocol, net::any_io_executor, beast::unlimited_rate_policy>;

  // `handler` outlives the session; `gone` runs when it ends.
  Session(Handler& handler, SessionTimeouts timeouts, typename Protocol::socket socket, std::function<void()> gone)
      : handler_(handler), timeouts_(timeouts), stream_(std::move(socket)), gone_(std::move(gone)) {}
  ~Session() {
    if (gone_) gone_();
  }

  void Start() { readHeader(); }

  // Ends an idle connection now and a busy one after its answer; runs on the connection's strand.
  void Shutdown() {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      if (self->reading_) self->stream_.cancel();
    });
  }

 private:
  // Bodies pass through a buffer of the session's, to the exchange.
  using Parser = http::request_parser<http::buffer_body>;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  void readHeader() {
    if (closing_) return shut();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Body limits depend on the route and are enforced once the header has been checked.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(timeouts_.Header);
    reading_ = true;
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->requestBytes_ = n;
                              self->onHeader(ec);
                            });
  }

  // Every check runs on the header alone, so a refused request never has its body read.
  void onHeader(beast::error_code ec) {
    reading_ = false;
    // The last request's exchange lasts until the next one comes: what it holds (an upload's slot
    // of its own, say) stays its own while the connection waits idle.
    exchange_.reset();
    if (ec) return protocolFault(ec);
    const auto& req = parser_->get();
    auto verdict = handler_.Admit(req);
    if (auto* refusal = std::get_if<Response>(&verdict)) {
      const bool unread = !parser_->is_done();
      // A refusal that says "Connection: close" ends the connection.
      return write(std::move(*refusal), unread || !req.keep_alive() || !refusal->keep_alive() || closing_, unread);
    }
    exchange_ = std::move(std::get<std::unique_ptr<Exchange>>(verdict));
    if (parser_->is_done()) return respond(false);

    const std::uint64_t limit = exchange_->BodyLimit();
    if (auto len = parser_->content_length(); len && *len > limit) return respond(true);
    parser_->body_limit(limit);  // for chunked bodies
    // Chunk sizes, extensions and trailers are bytes read too: the whole request stays within
    // the header's limit and the body's.
    requestLimit_ = kHeaderLimit + limit;
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      stream_.expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->shut();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    // Reads are sized by the buffer's free room; a buffer sized for the header would take a
    // large page a kilobyte at a time.
    buf_.reserve(kBodyReadSize);
    body_.resize(kBodyReadSize);
    stream_.expires_after(timeouts_.Body);
    readSomeBody();
  }

  void readSomeBody() {
    reading_ = true;
    parser_->get().body().data = body_.data();
    parser_->get().body().size = body_.size();
    http::async_read_some(stream_, buf_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->reading_ = false;
                            self->requestBytes_ += n;
                            if (ec == http::error::need_buffer) ec = {};  // the body buffer is full
                            // An unfinished line (a chunk extension, a trailer) that fills the
                            // buffer overflows it.
                            if (ec == http::error::body_limit || ec == http::error::buffer_overflow ||
                                self->requestBytes_ > self->requestLimit_) {
                              return self->respond(true);
                            }
                            if (ec) return self->protocolFault(ec);
                            const std::size_t got = self->body_.size() - self->parser_->get().body().size;
                            if (got > 0) self->exchange_->Body({self->body_.data(), got});
                            if (!self->parser_->is_done()) return self->readSomeBody();
                            self->respond(false);
                          });
  }

  // Malformed or oversized requests are answered by the server itself, then the connection ends.
  void protocolFault(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return write(Text(http::status::request_header_fields_too_large, "header too large"), true, true);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return write(Text(http::status::bad_request, "bad request"), true, true);
    }
    shut();
  }

  // After refusing a request whose bytes were not all read: closing at once would reset the
  // connection and could destroy the answer before the client reads it. So stop sending, read
  // and discard for a moment, then close.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));  // one limit for the whole drain
    discard();
  }

  void discard() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shut();
                              self->discard();
                            });
  }

  // `tooLarge`: the body is over the route's limit and stays unread; the connection ends after
  // the answer.
  // Nothing is read meanwhile: the connection waits for the answer, wherever it is made, and
  // only watches whether the client goes.
  void respond(bool tooLarge) {
    // The body's buffer is not kept while the answer is awaited: an upload may wait long.
    std::string().swap(body_);
    const auto& req = parser_->get();
    const bool keepAlive = req.keep_alive() && !tooLarge;
    auto [peer, gone] = base::WithCancel(base::Context::Background());
    peerGone_ = std::move(gone);
    awaiting_ = true;
    // Bytes already read are of a request sent after this one: the client is still there.
    if (buf_.size() == 0) watchPeer();
    exchange_->Respond(req, tooLarge, peer, [self = this->shared_from_this(), keepAlive, tooLarge](Response res) {
      net::dispatch(self->stream_.get_executor(), [self, keepAlive, tooLarge, res = std::move(res)]() mutable {
        self->awaiting_ = false;
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);  // the watch
        // An answer that says "Connection: close" ends the connection.
        const bool close = !keepAlive || self->closing_ || !res.keep_alive();
        self->write(std::move(res), close, tooLarge);
      });
    });
  }

  // While an answer is awaited: the end of the client's sending (a closed connection, or a reset)
  // ends `peer`. Bytes of a next request mean it is still there; they are left for the next read.
  void watchPeer() {
    stream_.socket().async_wait(Protocol::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->awaiting_) return;
      char byte = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchPeer();
      self->peerGone_();
    });
  }

  void write(Response res, bool close, bool unread = false) {
    res_ = std::move(res);
    res_.version(11);
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(!close);
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this(), close, unread](beast::error_code ec, std::size_t) {
                        if (!ec && unread) return self->drain();
                        if (ec || close) return self->shut();
                        self->readHeader();
                      });
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(Protocol::socket::shutdown_both, ignored);
    stream_.close();
  }

  Handler& handler_;
  const SessionTimeouts timeouts_;
  Stream stream_;
  const std::function<void()> gone_;
  // What the parser has not taken yet.
  beast::flat_buffer buf_{kReadBufferSize};
  std::uint64_t requestBytes_ = 0;  // of the request being read, framing included
  std::uint64_t requestLimit_ = 0;
  std::optional<Parser> parser_;
  std::string body_;  // the body's bytes as they are read
  Response res_;
  std::unique_ptr<Exchange> exchange_;  // of the request being read, or the last one answered
  std::array<char, 16384> scratch_{};
  std::function<void()> peerGone_;  // ends the `peer` of the answer awaited
  bool reading_ = false;            // strand-confined, as is everything above
  bool awaiting_ = false;           // an answer is awaited
  bool closing_ = false;
};

}  // namespace quillpost::localapi::detail
