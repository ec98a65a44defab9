// The only file that compiles the HTTP library: keep it that way, it is slow to build.
#include "testing/fakeserver/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>  // before Asio's coroutine headers (GCC 12)

namespace qp_testing::fakeserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kAwait = asio::use_awaitable;
// How long a closing connection keeps reading what the client still sends, so that an answer
// given before the request was read in full is not destroyed by a reset.
constexpr std::chrono::seconds kLinger{1};
constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
constexpr std::chrono::seconds kMaxAcceptBackoff{1};

auto ec_into(error_code& ec) { return asio::redirect_error(kAwait, ec); }

// Hand-over between a stream function's thread and the connection that writes its chunks.
struct StreamState {
  explicit StreamState(asio::io_context& ioc) : wake(ioc, asio::steady_timer::time_point::max()) {}
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> pending;  // guarded by mu
  std::uint64_t submitted = 0;         // guarded by mu
  std::uint64_t written = 0;           // guarded by mu
  bool closed = false;                 // peer gone or server stopping; guarded by mu
  bool finished = false;               // the stream function returned; guarded by mu
  asio::steady_timer wake;             // server thread only: cancelled to wake the writer
};

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(std::shared_ptr<StreamState> state, asio::io_context& ioc) : state_(std::move(state)), ioc_(ioc) {}

  bool Write(std::string_view chunk) override {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return false;
    if (chunk.empty()) return true;
    state_->pending = std::string(chunk);
    auto mine = ++state_->submitted;
    asio::post(ioc_, [s = state_] { s->wake.cancel(); });
    state_->cv.wait(lock, [&] { return state_->closed || state_->written >= mine; });
    return state_->written >= mine;
  }

 private:
  std::shared_ptr<StreamState> state_;
  asio::io_context& ioc_;
};

// Whether the server still runs, for code on other threads that wants to post to it.
struct Liveness {
  std::mutex mu;
  asio::io_context* ioc = nullptr;  // null once the server stops; guarded by mu
};

// The server side of one WebSocket connection as other threads reach it.
class Peer final : public WebSocketPeer {
 public:
  struct Out {
    bool close = false;
    std::string text;
    int code = 0;
  };

  Peer(std::shared_ptr<Liveness> live, std::shared_ptr<asio::steady_timer> timer)
      : live_(std::move(live)), timer_(timer) {}

  bool Send(std::string message) override {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return false;
    out_.push_back(Out{false, std::move(message), 0});
    return wakeLocked();
  }

  void Close(int code, std::string reason) override {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return;
    closing_ = true;
    out_.push_back(Out{true, std::move(reason), code});
    wakeLocked();
  }

  void Drop() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    closing_ = dropped_ = true;
    wakeLocked();
  }

  // Server thread: the next thing to do; nullopt when there is nothing.
  enum class Next { kNone, kOut, kDrop, kEnd };
  Next take(Out& out) {
    std::lock_guard lock(mu_);
    if (dropped_) return Next::kDrop;
    if (!out_.empty()) {
      out = std::move(out_.front());
      out_.pop_front();
      return Next::kOut;
    }
    return ended_ ? Next::kEnd : Next::kNone;
  }

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  // False once the server has stopped.
  bool wakeLocked() {
    std::lock_guard live(live_->mu);
    if (!live_->ioc) return false;
    asio::post(*live_->ioc, [t = timer_] {
      if (auto timer = t.lock()) timer->cancel();
    });
    return true;
  }

  std::shared_ptr<Liveness> live_;
  std::weak_ptr<asio::steady_timer> timer_;
  std::mutex mu_;
  std::deque<Out> out_;   // guarded by mu_
  bool closing_ = false;  // guarded by mu_
  bool dropped_ = false;  // guarded by mu_
  bool ended_ = false;    // guarded by mu_
};

// A connection's byte stream, plain or TLS, behind one type, so that each HTTP and WebSocket
// operation below is compiled once: every instantiation of them costs much compile time and memory.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Completion = std::move_only_function<void(error_code, std::size_t)>;
  using Done = std::move_only_function<void(error_code)>;

  struct Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual bool tls() const = 0;
    virtual void readSome(std::vector<asio::mutable_buffer> buffers, Completion done) = 0;
    virtual void writeSome(std::vector<asio::const_buffer> buffers, Completion done) = 0;
    virtual void shutdown(Done done) = 0;  // TLS close_notify
    virtual void teardown(beast::role_type role, Done done) = 0;
  };

  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->tcp().get_executor(); }
  beast::tcp_stream& tcp() { return impl_->tcp(); }
  bool tls() const { return impl_->tls(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          impl_->readSome({asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b)},
                          Completion(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          impl_->writeSome({asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b)},
                           Completion(std::move(handler)));
        },
        token, buffers);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { impl_->shutdown(Done(std::move(handler))); }, token);
  }

  void asyncTeardown(beast::role_type role, Done done) { impl_->teardown(role, std::move(done)); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Ends a WebSocket's connection (found by the WebSocket stream through argument lookup).
template <class Handler>
void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.asyncTeardown(role, AnyStream::Done(std::forward<Handler>(handler)));
}
// Closes the connection when a WebSocket gives up on it (found the same way).
inline void beast_close_socket(AnyStream& stream) { stream.tcp().close(); }
inline void teardown(beast::role_type, AnyStream& stream, error_code& ec) {
  stream.tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.tcp().close();
}

// Ends a WebSocket's connection once the close frames are exchanged. The library's own teardown
// waits for the client to close first, which holds a connection as long as a client likes.
void closeNow(beast::tcp_stream& stream, AnyStream::Done done) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
  asio::post(stream.get_executor(), [done = std::move(done)]() mutable { done(error_code{}); });
}

class PlainImpl final : public AnyStream::Impl {
 public:
  explicit PlainImpl(tcp::socket socket) : stream_(std::move(socket)) {}
  beast::tcp_stream& tcp() override { return stream_; }
  bool tls() const override { return false; }
  void readSome(std::vector<asio::mutable_buffer> b, AnyStream::Completion done) override {
    stream_.async_read_some(b, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> b, AnyStream::Completion done) override {
    stream_.async_write_some(b, std::move(done));
  }
  void shutdown(AnyStream::Done done) override {
    asio::post(stream_.get_executor(), [done = std::move(done)]() mutable { done(error_code{}); });
  }
  void teardown(beast::role_type, AnyStream::Done done) override { closeNow(tcp(), std::move(done)); }

 private:
  beast::tcp_stream stream_;
};

class TlsImpl final : public AnyStream::Impl {
 public:
  TlsImpl(tcp::socket socket, ssl::context& context) : stream_(std::move(socket), context) {}
  TlsStream& stream() { return stream_; }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
  bool tls() const override { return true; }
  void readSome(std::vector<asio::mutable_buffer> b, AnyStream::Completion done) override {
    stream_.async_read_some(b, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> b, AnyStream::Completion done) override {
    stream_.async_write_some(b, std::move(done));
  }
  void shutdown(AnyStream::Done done) override { stream_.async_shutdown(std::move(done)); }
  void teardown(beast::role_type, AnyStream::Done done) override { closeNow(tcp(), std::move(done)); }

 private:
  TlsStream stream_;
};

bool isParseError(const error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using WebSocket = websocket::stream<AnyStream>;

class BeastServer final : public HttpServer {
 public:
  BeastServer(Options options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)), live_(std::make_shared<Liveness>()) {
    live_->ioc = &ioc_;
  }

  ~BeastServer() override {
    {
      std::lock_guard lock(live_->mu);
      live_->ioc = nullptr;
    }
    {
      std::lock_guard lock(streams_mu_);
      stopping_ = true;
      for (auto& [state, entry] : streams_) {
        std::lock_guard s(state->mu);
        state->closed = true;
        state->cv.notify_all();
      }
    }
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    // Each stream function returns once Write fails; join them before the context goes.
    std::map<StreamState*, StreamEntry> streams;
    {
      std::lock_guard lock(streams_mu_);
      streams = std::move(streams_);
    }
    streams.clear();
  }

  sablekit::base::Result<void> Listen() {
    if (!options_.tls_certificate_pem.empty()) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      error_code ec;
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
      if (!ec) tls_->use_certificate_chain(asio::buffer(options_.tls_certificate_pem), ec);
      if (!ec) tls_->use_private_key(asio::buffer(options_.tls_key_pem), ssl::context::pem, ec);
      if (ec) return sablekit::base::Fail("fake server: TLS set-up: " + ec.message());
    }
    error_code ec;
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return sablekit::base::Fail("fake server: bad address " + options_.host + ": " + ec.message());
    tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return sablekit::base::Fail("fake server: listen on " + options_.host + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::jthread([this] { ioc_.run(); });
    return {};
  }

  std::uint16_t Port() const override { return port_; }

  void ReleaseHangs() override {
    asio::post(ioc_, [this] {
      for (auto* t : hanging_) t->cancel();
    });
  }

 private:
  struct StreamEntry {
    std::shared_ptr<StreamState> state;
    std::jthread thread;
  };

  // Keeps a hanging request's timer findable by ReleaseHangs while the request waits.
  struct HangGuard {
    std::set<asio::steady_timer*>& set;
    asio::steady_timer* timer;
    ~HangGuard() { set.erase(timer); }
  };

  asio::awaitable<void> accept() {
    auto backoff = std::chrono::milliseconds(kFirstAcceptBackoff);
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(ec_into(ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors, a connection reset before it was taken and the like pass: wait a
        // little so a full descriptor table is not spun on, then keep accepting.
        asio::steady_timer pause(ioc_, backoff);
        co_await pause.async_wait(ec_into(ec));
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = kFirstAcceptBackoff;
      auto connection = ++connections_;
      if (tls_) {
        asio::co_spawn(ioc_, handshake(std::move(socket), connection), asio::detached);
      } else {
        auto stream = std::make_shared<AnyStream>(std::make_unique<PlainImpl>(std::move(socket)));
        asio::co_spawn(ioc_, serve(std::move(stream), connection), asio::detached);
      }
    }
  }

  asio::awaitable<void> handshake(tcp::socket socket, std::uint64_t connection) {
    auto impl = std::make_unique<TlsImpl>(std::move(socket), *tls_);
    beast::get_lowest_layer(impl->stream()).expires_after(options_.header_timeout);
    error_code ec;
    co_await impl->stream().async_handshake(ssl::stream_base::server, ec_into(ec));
    if (ec) co_return;
    co_await serve(std::make_shared<AnyStream>(std::move(impl)), connection);
  }

  asio::awaitable<void> serve(std::shared_ptr<AnyStream> stream, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      http::request_parser<http::string_body> parser;
      parser.header_limit(options_.max_header);
      parser.body_limit(options_.max_body);
      stream->tcp().expires_after(options_.header_timeout);
      co_await http::async_read_header(*stream, buffer, parser, ec_into(ec));
      if (ec) {
        co_await refuse(stream, ec);
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(*stream, go_on, ec_into(ec));
        if (ec) co_return;
      }
      while (!parser.is_done()) {
        stream->tcp().expires_after(options_.body_timeout);
        co_await http::async_read_some(*stream, buffer, parser, ec_into(ec));
        if (ec) {
          co_await refuse(stream, ec);
          co_return;
        }
      }
      stream->tcp().expires_never();
      auto& in = parser.get();

      Request request;
      request.method = std::string(in.method_string());
      request.target = std::string(in.target());
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : in) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(in.body());
      request.body_size = request.body.size();
      request.connection = connection;
      request.websocket = websocket::is_upgrade(in);

      Action action = handler_(request);
      if (action.delay.count() > 0) {
        asio::steady_timer timer(ioc_, action.delay);
        co_await timer.async_wait(ec_into(ec));
      }
      if (action.hang) {
        asio::steady_timer timer(ioc_, asio::steady_timer::time_point::max());
        hanging_.insert(&timer);
        HangGuard guard{hanging_, &timer};
        co_await timer.async_wait(ec_into(ec));
      }
      if (action.drop) {
        stream->tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        stream->tcp().close();
        co_return;
      }
      if (action.websocket && request.websocket) {
        in.body().clear();
        co_await serveWebSocket(std::move(*stream), parser.release(), action.websocket);
        co_return;
      }
      bool head = in.method() == http::verb::head;
      if (action.response.stream) {
        co_await serveStream(stream, in.version(), head, std::move(action.response));
        co_return;
      }

      http::response<http::string_body> out{static_cast<http::status>(action.response.status), in.version()};
      for (const auto& [name, value] : action.response.headers) out.insert(name, value);
      out.body() = std::move(action.response.body);
      out.keep_alive(in.keep_alive());
      // A HEAD answer states the length a GET would have and carries no body.
      out.prepare_payload();
      if (head) {
        http::response_serializer<http::string_body> serializer{out};
        co_await http::async_write_header(*stream, serializer, ec_into(ec));
      } else {
        co_await http::async_write(*stream, out, ec_into(ec));
      }
      if (ec) co_return;
      if (!out.keep_alive()) {
        co_await closeGently(stream);
        co_return;
      }
    }
  }

  // Answers a request that could not be read with the status that says why, or just closes.
  asio::awaitable<void> refuse(std::shared_ptr<AnyStream> stream, error_code why) {
    int status = 0;
    std::string text;
    if (why == http::error::body_limit) {
      status = 413;
      text = "request body too large";
    } else if (why == http::error::header_limit) {
      status = 431;
      text = "request header fields too large";
    } else if (isParseError(why)) {
      status = 400;
      text = "malformed request: " + why.message();
    }
    if (status == 0) {
      stream->tcp().close();
      co_return;
    }
    http::response<http::string_body> out{static_cast<http::status>(status), 11};
    out.set(http::field::content_type, "application/json");
    out.body() = "{\"message\":\"" + text + "\"}";
    out.keep_alive(false);
    out.prepare_payload();
    error_code ec;
    stream->tcp().expires_after(options_.header_timeout);
    co_await http::async_write(*stream, out, ec_into(ec));
    co_await closeGently(stream);
  }

  // Ends a connection after the last answer: close_notify on TLS, then a half close, then reads
  // for a short while so the client sees the answer rather than a reset.
  asio::awaitable<void> closeGently(std::shared_ptr<AnyStream> stream) {
    error_code ec;
    if (stream->tls()) {
      stream->tcp().expires_after(kLinger);
      co_await stream->async_shutdown(ec_into(ec));
    }
    auto& tcp_stream = stream->tcp();
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    tcp_stream.expires_after(kLinger);
    char scratch[4096];
    for (;;) {
      co_await tcp_stream.async_read_some(asio::buffer(scratch), ec_into(ec));
      if (ec) break;
    }
    tcp_stream.close();
  }

  // A streamed answer: the header, then the chunks a stream function writes on its own thread.
  asio::awaitable<void> serveStream(std::shared_ptr<AnyStream> stream, unsigned version, bool head, Response response) {
    http::response<http::empty_body> out{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    out.erase(http::field::content_length);
    out.chunked(true);
    out.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{out};
    error_code ec;
    co_await http::async_write_header(*stream, serializer, ec_into(ec));
    if (head) {
      if (!ec) co_await closeGently(stream);
      co_return;
    }

    auto state = std::make_shared<StreamState>(ioc_);
    state->closed = static_cast<bool>(ec);
    {
      std::lock_guard lock(streams_mu_);
      if (stopping_) state->closed = true;
      streams_[state.get()] = StreamEntry{state, std::jthread([this, state, fn = std::move(response.stream)] {
                                            ChunkWriter writer(state, ioc_);
                                            try {
                                              fn(writer);
                                            } catch (...) {
                                              // A throwing stream function only ends its answer.
                                            }
                                            std::lock_guard lock(state->mu);
                                            state->finished = true;
                                            asio::post(ioc_, [state] { state->wake.cancel(); });
                                          })};
    }
    bool watching = !state->closed;
    if (watching) asio::co_spawn(ioc_, watchPeer(stream, state), asio::detached);

    bool failed = static_cast<bool>(ec);
    for (;;) {
      std::optional<std::string> chunk;
      bool finished = false;
      {
        std::lock_guard lock(state->mu);
        finished = state->finished;
        chunk.swap(state->pending);
        failed = failed || state->closed;
      }
      if (chunk) {
        if (!failed) co_await asio::async_write(*stream, http::make_chunk(asio::buffer(*chunk)), ec_into(ec));
        std::lock_guard lock(state->mu);
        if (failed || ec) {
          failed = state->closed = true;
        } else {
          ++state->written;
        }
        state->cv.notify_all();
      } else if (finished) {
        break;
      } else {
        co_await state->wake.async_wait(ec_into(ec));
      }
    }
    std::optional<StreamEntry> entry;
    {
      std::lock_guard lock(streams_mu_);
      if (auto node = streams_.extract(state.get())) entry = std::move(node.mapped());
    }
    entry.reset();  // joins the thread, which has returned from the stream function
    if (!failed) co_await asio::async_write(*stream, http::make_chunk_last(), ec_into(ec));
    if (failed || ec || !watching) {
      stream->tcp().close();
      co_return;
    }
    // The watcher is the one reader now: it closes the connection once the client has.
    stream->tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Notices a streamed answer's client going away while nothing is being written.
  asio::awaitable<void> watchPeer(std::shared_ptr<AnyStream> stream, std::shared_ptr<StreamState> state) {
    char scratch[512];
    error_code ec;
    for (;;) {
      co_await stream->async_read_some(asio::buffer(scratch), ec_into(ec));
      if (ec) break;
    }
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      state->cv.notify_all();
    }
    stream->tcp().close();
  }

  asio::awaitable<void> serveWebSocket(AnyStream stream, http::request<http::string_body> upgrade,
                                       std::shared_ptr<WebSocketHandler> handler) {
    // Shared with the writer, which may still be finishing when the reader ends.
    auto ws = std::make_shared<WebSocket>(std::move(stream));
    // The client keeps the connection alive; the server never gives up on a quiet one.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.header_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->next_layer().tcp().expires_never();
    ws->set_option(timeouts);
    ws->read_message_max(options_.max_message);
    ws->auto_fragment(false);  // one frame per message, as simple clients expect
    if (!handler->subprotocol.empty()) {
      ws->set_option(websocket::stream_base::decorator([p = handler->subprotocol](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, p);
      }));
    }
    error_code ec;
    co_await ws->async_accept(upgrade, ec_into(ec));
    if (ec) co_return;

    auto timer = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    auto peer = std::make_shared<Peer>(live_, timer);
    if (handler->on_open) handler->on_open(peer);
    asio::co_spawn(ioc_, writeWebSocket(ws, peer, timer), asio::detached);

    int code = 0;
    for (;;) {
      beast::flat_buffer message;
      co_await ws->async_read(message, ec_into(ec));
      if (ec) {
        if (ec == websocket::error::closed) code = ws->reason().code;
        break;
      }
      if (handler->on_message) handler->on_message(beast::buffers_to_string(message.data()));
    }
    peer->end();
    timer->cancel();
    if (handler->on_close) handler->on_close(code);
  }

  asio::awaitable<void> writeWebSocket(std::shared_ptr<WebSocket> ws, std::shared_ptr<Peer> peer,
                                       std::shared_ptr<asio::steady_timer> timer) {
    error_code ec;
    ws->text(true);
    for (;;) {
      Peer::Out out;
      auto next = peer->take(out);
      if (next == Peer::Next::kEnd) break;
      if (next == Peer::Next::kDrop) {
        ws->next_layer().tcp().close();
        break;
      }
      if (next == Peer::Next::kNone) {
        co_await timer->async_wait(ec_into(ec));
        continue;
      }
      if (out.close) {
        websocket::close_reason reason;
        reason.code = static_cast<std::uint16_t>(out.code);
        reason.reason = out.text;
        co_await ws->async_close(reason, ec_into(ec));
        ws->next_layer().tcp().close();
        break;
      }
      co_await ws->async_write(asio::buffer(out.text), ec_into(ec));
      if (ec) {
        ws->next_layer().tcp().close();
        break;
      }
    }
  }

  Options options_;
  Handler handler_;
  std::shared_ptr<Liveness> live_;
  std::set<asio::steady_timer*> hanging_;  // touched only on the server's thread
  std::uint16_t port_ = 0;
  std::uint64_t connections_ = 0;  // touched only on the server's thread
  std::mutex streams_mu_;
  std::map<StreamState*, StreamEntry> streams_;  // guarded by streams_mu_
  bool stopping_ = false;                        // guarded by streams_mu_
  std::unique_ptr<ssl::context> tls_;            // outlives the connections that use it
  asio::io_context ioc_;                         // destroyed before the fields above, which its pending work may touch
  tcp::acceptor acceptor_{ioc_};
  std::jthread thread_;
};

}  // namespace

sablekit::base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Options options, Handler handler) {
  auto server = std::make_unique<BeastServer>(std::move(options), std::move(handler));
  if (auto r = server->Listen(); !r) return sablekit::base::Fail(r.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace qp_testing::fakeserver
