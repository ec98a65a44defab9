// The only file that compiles the HTTP library: keep it that way, it is slow to build.
#include <utility>  // before Asio's coroutine headers (GCC 12)

#include "testing/fakeserver/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

namespace qp_testing::fakeserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Large enough for any page or file a test uploads.
constexpr std::uint64_t kMaxRequestBody = 256u << 20;

class BeastServer final : public HttpServer {
 public:
  BeastServer(Handler handler) : handler_(std::move(handler)) {}

  ~BeastServer() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  sablekit::base::Result<void> Listen(const std::string& host, std::uint16_t port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return sablekit::base::Fail("fake server: bad address " + host + ": " + ec.message());
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return sablekit::base::Fail("fake server: listen on " + host + ": " + ec.message());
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
  // Keeps a hanging request's timer findable by ReleaseHangs while the request waits.
  struct HangGuard {
    std::set<asio::steady_timer*>& set;
    asio::steady_timer* timer;
    ~HangGuard() { set.erase(timer); }
  };

  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket), ++connections_), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& in = parser.get();

      Request request;
      request.method = std::string(in.method_string());
      request.target = std::string(in.target());
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : in) request.headers.emplace_back(field.name_string(), field.value());
      request.body = std::move(in.body());
      request.connection = connection;

      Action action = handler_(request);
      if (action.delay.count() > 0) {
        asio::steady_timer timer(ioc_, action.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (action.hang) {
        asio::steady_timer timer(ioc_, asio::steady_timer::time_point::max());
        hanging_.insert(&timer);
        HangGuard guard{hanging_, &timer};
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (action.drop) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        co_return;
      }

      http::response<http::string_body> out{static_cast<http::status>(action.response.status), in.version()};
      for (const auto& [name, value] : action.response.headers) out.insert(name, value);
      out.body() = std::move(action.response.body);
      out.keep_alive(in.keep_alive());
      out.prepare_payload();
      co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !out.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  Handler handler_;
  std::set<asio::steady_timer*> hanging_;  // touched only on the server's thread
  std::uint16_t port_ = 0;
  std::uint64_t connections_ = 0;  // touched only on the server's thread
  asio::io_context ioc_;  // destroyed before the fields above, which its pending work may touch
  tcp::acceptor acceptor_{ioc_};
  std::jthread thread_;
};

}  // namespace

sablekit::base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, std::uint16_t port,
                                                                      Handler handler) {
  auto server = std::make_unique<BeastServer>(std::move(handler));
  if (auto r = server->Listen(host, port); !r) return sablekit::base::Fail(r.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace qp_testing::fakeserver
