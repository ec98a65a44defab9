// The only translation unit that sees Beast: one WebSocket over TCP or TLS, driven by an
// io_context on a thread of its own so that blocking callers can be cut short from any thread.
// clang-format off
#include <utility>  // before Asio's coroutine headers (GCC 12)
// clang-format on

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "sablekit/base/connect_check.h"
#include "sablekit/base/url.h"
#include "sablekit/events/wire_internal.h"

namespace sablekit::events {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// How long a closing handshake may take before the connection is simply ended. A bound on
// tearing down, not a protocol timing, so it is real time: a peer that never answers the close
// frame must not hold the caller.
constexpr auto kCloseWait = std::chrono::seconds(5);

auto ecInto(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Target {
  std::string host;         // for name lookup and the certificate check, without brackets
  std::string port;         // numeric or a service name
  std::string host_header;  // as written in the address
  std::string path;         // path and query
};

template <bool TLS>
class BeastWire final : public Wire {
  using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit BeastWire(const WireOptions& options)
      : work_(asio::make_work_guard(ioc_)), resolver_(ioc_), close_timer_(ioc_) {
    if constexpr (TLS) {
      // Configured before the stream exists: a TLS session copies its context's settings.
      tls_.emplace(ssl::context::tls_client);
      tls_->set_verify_mode(ssl::verify_peer);
      if (options.CAFile.empty()) {
        tls_->set_default_verify_paths(tls_setup_);
      } else {
        tls_->load_verify_file(options.CAFile, tls_setup_);
      }
      ws_.emplace(ioc_, *tls_);
      ws_->next_layer().set_verify_mode(ssl::verify_peer);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  ~BeastWire() override {
    asio::post(ioc_, [this] { shut(); });
    work_.reset();
    thread_.join();
  }

  base::Result<void> Open(const base::Context& ctx, const Target& target, const WireOptions& options,
                          const std::string& shown) {
    if (tls_setup_) return base::Fail("events: dial " + shown + ": trusted certificates: " + tls_setup_.message());
    auto result = std::make_shared<std::promise<base::Result<void>>>();
    auto busy = std::make_shared<bool>(true);  // used on the io thread only
    auto reg = ctx.OnDone([this, busy] {
      asio::post(ioc_, [this, busy] {
        if (*busy) shut();
      });
    });
    asio::co_spawn(ioc_, open(target, options, shown, result, busy), [result, busy](std::exception_ptr e) {
      *busy = false;
      // The coroutine sets the result itself; only a library exception ends up here.
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          result->set_value(base::Fail(std::string("events: connect: ") + ex.what()));
        }
      }
    });
    auto r = result->get_future().get();
    if (!r && ctx.Done()) return base::Wrap("events: dial " + shown + ": ", *ctx.Err());
    return r;
  }

  base::Result<std::string> Read() override {
    auto result = std::make_shared<std::promise<base::Result<std::string>>>();
    asio::post(ioc_, [this, result] {
      ws_->async_read(rbuf_, [this, result](error_code ec, std::size_t) {
        if (ec) {
          result->set_value(base::Fail(readError(ec)));
          return;
        }
        std::string message = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
        result->set_value(std::move(message));
      });
    });
    return result->get_future().get();
  }

  base::Result<void> Write(const base::Context& ctx, std::string_view text) override {
    auto result = std::make_shared<std::promise<base::Result<void>>>();
    auto busy = std::make_shared<bool>(true);  // used on the io thread only
    // Only a write still under way is cut off: a deadline that passes as it completes is no fault.
    auto reg = ctx.OnDone([this, busy] {
      asio::post(ioc_, [this, busy] {
        if (*busy) shut();
      });
    });
    auto data = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, result, data, busy] {
      ws_->text(true);
      ws_->async_write(asio::buffer(*data), [result, data, busy](error_code ec, std::size_t) {
        *busy = false;
        result->set_value(ec ? base::Fail("events: write: " + ec.message()) : base::Result<void>{});
      });
    });
    auto r = result->get_future().get();
    if (!r && ctx.Done()) return base::Wrap("events: write: ", *ctx.Err());
    return r;
  }

  void Close(int code) override {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(ioc_, [this, done, code] {
      if (!ws_->is_open()) {
        shut();
        done->set_value();
        return;
      }
      close_timer_.expires_after(kCloseWait);
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) shut();
      });
      ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [this, done](error_code) {
        close_timer_.cancel();
        shut();
        done->set_value();
      });
    });
    done->get_future().wait();
  }

  void Abort() override {
    asio::post(ioc_, [this] { shut(); });
  }

 private:
  asio::awaitable<void> open(Target target, WireOptions options, std::string shown,
                             std::shared_ptr<std::promise<base::Result<void>>> result, std::shared_ptr<bool> busy) {
    auto fail = [&](const std::string& step, const std::string& why) {
      result->set_value(base::Fail("events: dial " + shown + ": " + step + ": " + why));
    };
    error_code ec;
    auto endpoints = co_await resolver_.async_resolve(target.host, target.port, ecInto(ec));
    if (ec) co_return fail("resolve", ec.message());
    co_await beast::get_lowest_layer(*ws_).async_connect(endpoints, ecInto(ec));
    if (ec) co_return fail("connect", ec.message());
    if (auto checked = checkConnected(target.host); !checked) co_return fail("connect", checked.error().Message());

    if constexpr (TLS) {
      auto& stream = ws_->next_layer();
      error_code ip_ec;
      asio::ip::make_address(target.host, ip_ec);
      // A name goes in SNI; an address literal may not.
      if (ip_ec && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        co_return fail("TLS", "cannot set the server name");
      }
      stream.set_verify_callback(ssl::host_name_verification(target.host));
      co_await stream.async_handshake(ssl::stream_base::client, ecInto(ec));
      if (ec) {
        long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) {
          auto detail = std::make_shared<CertificateError>();
          detail->VerifyResult = verify;
          result->set_value(base::Fail(base::Error(
              "events: dial " + shown + ": TLS: certificate verify failed: " + X509_verify_cert_error_string(verify),
              std::move(detail))));
          co_return;
        }
        co_return fail("TLS", ec.message());
      }
    }

    std::string protocols = options.Token.empty() ? "" : "vtm, " + options.Token;
    std::string agent = options.UserAgent;
    ws_->set_option(websocket::stream_base::decorator([protocols, agent](websocket::request_type& req) {
      if (!agent.empty()) req.set(http::field::user_agent, agent);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type response;
    co_await ws_->async_handshake(response, target.host_header, target.path, ecInto(ec));
    if (ec) {
      int status = response.result_int();
      if (status != 0 && status != 101) co_return fail("handshake", "HTTP " + std::to_string(status));
      co_return fail("handshake", ec.message());
    }
    ws_->read_message_max(options.ReadLimit);
    // A deadline that passes once the connection is open must not end it.
    *busy = false;
    result->set_value(base::Result<void>{});
  }

  // The process's connection check, before the handshake sends anything.
  base::Result<void> checkConnected(const std::string& host) {
    error_code local_ec, remote_ec;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    auto local = socket.local_endpoint(local_ec);
    auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec) return base::Fail((local_ec ? local_ec : remote_ec).message());
    return base::CheckConnected(base::ConnectedEnds{.host = host,
                                                    .local_ip = local.address().to_string(),
                                                    .local_port = local.port(),
                                                    .remote_ip = remote.address().to_string(),
                                                    .remote_port = remote.port()});
  }

  base::Error readError(error_code ec) {
    if (ec == websocket::error::closed) {
      auto detail = std::make_shared<CloseStatus>();
      detail->Code = ws_->reason().code;
      std::string text = "events: closed by the server with code " + std::to_string(detail->Code);
      if (!ws_->reason().reason.empty()) text += " (" + std::string(ws_->reason().reason.c_str()) + ")";
      return base::Error(text, std::move(detail));
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return base::Error("events: message from the server over the read limit of " +
                         std::to_string(ws_->read_message_max()) + " bytes");
    }
    return base::Error("events: read: " + ec.message());
  }

  // Ends the connection and everything waiting on it. Runs on the io thread.
  void shut() {
    error_code ignored;
    close_timer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  asio::steady_timer close_timer_;
  std::optional<ssl::context> tls_;
  error_code tls_setup_;  // loading the trusted certificates failed
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer rbuf_;  // used on the io thread only
  std::jthread thread_;      // last: runs ioc_ over the fields above
};

}  // namespace

base::Result<std::unique_ptr<Wire>> Wire::Open(const base::Context& ctx, const WireOptions& options) {
  std::string shown = base::Redacted(options.URL);
  auto u = base::ParseURL(options.URL);
  if (!u) return base::Fail("events: socket address " + shown + ": " + u.error().Message());
  bool tls;
  if (u->scheme == "wss" || u->scheme == "https") {
    tls = true;
  } else if (u->scheme == "ws" || u->scheme == "http") {
    tls = false;
  } else {
    return base::Fail("events: socket address " + shown + ": scheme must be ws or wss");
  }
  Target target{.host = u->Hostname(), .port = u->Port(), .host_header = u->host, .path = u->raw_path};
  if (target.host.empty()) return base::Fail("events: socket address " + shown + ": no host");
  if (target.port.empty()) target.port = tls ? "443" : "80";
  if (target.path.empty()) target.path = "/";
  if (!u->raw_query.empty()) target.path += "?" + u->raw_query;

  if (tls) {
    auto wire = std::make_unique<BeastWire<true>>(options);
    if (auto r = wire->Open(ctx, target, options, shown); !r) return base::Fail(r.error());
    return wire;
  }
  auto wire = std::make_unique<BeastWire<false>>(options);
  if (auto r = wire->Open(ctx, target, options, shown); !r) return base::Fail(r.error());
  return wire;
}

}  // namespace sablekit::events
