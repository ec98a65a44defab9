// The data port on Beast. All HTTP library code of the component stays in this file.
#include "src/localapi/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/url.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "src/localapi/data_internal.h"
#include "src/platform/socket_owner.h"

namespace quillpost::localapi {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Header = http::request_header<>;
// Bodies pass through a buffer of the connection's: "/upload" streams its body to the queue and
// no other route reads one.
using Parser = http::request_parser<http::buffer_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Only "/upload" takes a body of any size; everything else is a GET.
constexpr std::uint64_t kSmallBody = 64 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr int kIOThreads = 4;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

class Connection;

// The default peer inspector: whether the other end of `fd` belongs to another user.
base::Result<bool> peerIsForeign(int fd) {
  auto owner = platform::PeerOwner(fd);
  if (!owner) return std::unexpected(owner.error());
  return *owner != ::geteuid();
}

}  // namespace

struct Server::Impl {
  Impl(Server& s, agent::Agent& a, Origins& o) : owner(s), agent(a), origins(o) {}

  Server& owner;
  agent::Agent& agent;
  Origins& origins;

  mutable std::mutex mu_;
  int port_ = 0;                                           // guarded by mu_
  bool open_ = false;                                      // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  TokenLookup lookup_;                                     // set under mu_ before the listeners start, then read-only
  std::unique_ptr<net::io_context> io_;                    // guarded by mu_
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;  // guarded by mu_
  std::vector<std::jthread> threads_;                      // guarded by mu_

  std::mutex connMu_;
  std::condition_variable connGone_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> conns_;  // guarded by connMu_
  std::uint64_t nextConn_ = 1;                                // guarded by connMu_
  std::atomic<bool> warnedPeer_{false};

  sablekit::log::Logger logger() const { return owner.Log ? *owner.Log : sablekit::log::Default(); }
  base::Clock& clock() const { return owner.Clock != nullptr ? *owner.Clock : base::RealClock(); }

  base::Result<std::unique_ptr<tcp::acceptor>> listen(const net::ip::address& addr, int port,
                                                      boost::system::error_code& ec);
  void accept(tcp::acceptor& a, net::io_context& io);
  void admitConnection(tcp::socket socket);
  bool foreignPeer(int fd);
  void closeAll();

  // Who is asking, once the request's header passed every check.
  struct Admission {
    std::string origin;  // the Origin header, when allowed
    Pairing pairing;
    base::URL url;
    std::unique_ptr<detail::Upload> upload;  // for "/upload": takes the body as it comes
  };
  // Checks a request's header before any body is read: a refusal, or the admission.
  std::variant<Response, Admission> admit(const Header& req);
  // Answers an admitted request once its body is read. `bodyTooLarge`: its body was over the
  // route's limit, not read whole.
  Response route(const Header& req, Admission& a, bool bodyTooLarge);
  Response serveImage(const Header& req, std::string_view path, const base::URL& url);
};

namespace {

Response text(http::status status, std::string_view msg) {
  Response res{status, 11};
  res.set(http::field::content_type, std::string(kTextType));
  res.body() = std::string(msg) + "\n";
  return res;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, std::uint64_t id, tcp::socket socket)
      : srv_(srv), id_(id), stream_(std::move(socket)) {}
  ~Connection() {
    std::lock_guard lock(srv_.connMu_);
    srv_.conns_.erase(id_);
    srv_.connGone_.notify_all();
  }

  void Start() { readHeader(); }

  // Ends an idle connection now and a busy one after its answer; runs on the connection's strand.
  void Shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->reading_) self->stream_.cancel();
    });
  }

 private:
  void readHeader() {
    if (closing_) return shut();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Body limits depend on the route and are enforced once the header has been checked.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    admission_.reset();
    stream_.expires_after(srv_.owner.HeaderTimeout);
    reading_ = true;
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->requestBytes_ = n;
      self->onHeader(ec);
    });
  }

  // Every check runs on the header alone, so a refused request never has its body read.
  void onHeader(beast::error_code ec) {
    reading_ = false;
    if (ec) return protocolFault(ec);
    const auto& req = parser_->get();
    auto verdict = srv_.admit(req);
    if (auto* refusal = std::get_if<Response>(&verdict)) {
      const bool unread = !parser_->is_done();
      return write(std::move(*refusal), unread || !req.keep_alive() || closing_, unread);
    }
    admission_ = std::move(std::get<Server::Impl::Admission>(verdict));
    if (parser_->is_done()) return respond(false);

    const std::uint64_t limit = admission_->url.path == "/upload" ? kMaxUploadBody : kSmallBody;
    if (auto len = parser_->content_length(); len && *len > limit) return respond(true);
    parser_->body_limit(limit);  // for chunked bodies
    // Chunk sizes, extensions and trailers are bytes read too: the whole request stays within
    // the header's limit and the body's.
    requestLimit_ = kHeaderLimit + limit;
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      stream_.expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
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
    stream_.expires_after(srv_.owner.BodyTimeout);
    readSomeBody();
  }

  void readSomeBody() {
    reading_ = true;
    parser_->get().body().data = body_.data();
    parser_->get().body().size = body_.size();
    http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->reading_ = false;
      self->requestBytes_ += n;
      if (ec == http::error::need_buffer) ec = {};  // the body buffer is full
      // An unfinished line (a chunk extension, a trailer) that fills the buffer overflows it.
      if (ec == http::error::body_limit || ec == http::error::buffer_overflow ||
          self->requestBytes_ > self->requestLimit_) {
        return self->respond(true);
      }
      if (ec) return self->protocolFault(ec);
      const std::size_t got = self->body_.size() - self->parser_->get().body().size;
      if (got > 0 && self->admission_->upload) self->admission_->upload->Body({self->body_.data(), got});
      if (!self->parser_->is_done()) return self->readSomeBody();
      self->respond(false);
    });
  }

  // Malformed or oversized requests are answered by the server itself, then the connection ends.
  void protocolFault(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return write(text(http::status::request_header_fields_too_large, "header too large"), true, true);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return write(text(http::status::bad_request, "bad request"), true, true);
    }
    shut();
  }

  // After refusing a request whose bytes were not all read: closing at once would reset the
  // connection and could destroy the answer before the client reads it. So stop sending, read
  // and discard for a moment, then close.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));  // one limit for the whole drain
    discard();
  }

  void discard() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      self->discard();
    });
  }

  // `tooLarge`: the body is over the route's limit and stays unread; the connection ends after
  // the answer.
  void respond(bool tooLarge) {
    const auto& req = parser_->get();
    Response res = srv_.route(req, *admission_, tooLarge);
    bool keep = req.keep_alive() && !closing_ && !tooLarge;
    write(std::move(res), !keep, tooLarge);
  }

  void write(Response res, bool close, bool unread = false) {
    res_ = std::move(res);
    res_.version(11);
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(!close);
    res_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this(), close, unread](beast::error_code ec, std::size_t) {
      if (!ec && unread) return self->drain();
      if (ec || close) return self->shut();
      self->readHeader();
    });
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server::Impl& srv_;
  const std::uint64_t id_;
  beast::tcp_stream stream_;
  // Holds what the parser has not taken yet: at most a header, or a line of chunk framing and a read.
  beast::flat_buffer buf_{kHeaderLimit + kBodyReadSize};
  std::uint64_t requestBytes_ = 0;  // of the request being read, framing included
  std::uint64_t requestLimit_ = 0;
  std::optional<Parser> parser_;
  std::string body_;  // the body's bytes as they are read
  Response res_;
  std::optional<Server::Impl::Admission> admission_;  // of the request being read
  std::array<char, 16384> scratch_{};
  bool reading_ = false;  // strand-confined, as is everything above
  bool closing_ = false;
};

}  // namespace

base::Result<std::unique_ptr<tcp::acceptor>> Server::Impl::listen(const net::ip::address& addr, int port,
                                                                  boost::system::error_code& ec) {
  auto a = std::make_unique<tcp::acceptor>(net::make_strand(*io_));
  tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && addr.is_v6()) a->set_option(net::ip::v6_only(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Fail(
        base::Error::FromErrorCode(std::error_code(ec.value(), std::system_category()), "listen", addr.to_string()));
  ::fcntl(a->native_handle(), F_SETFD, FD_CLOEXEC);
  return a;
}

// `io` rather than io_: Close takes io_ out of the object while handlers still run.
void Server::Impl::accept(tcp::acceptor& a, net::io_context& io) {
  a.async_accept(net::make_strand(io), [this, &a, &io](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !a.is_open()) return;
    if (!ec) admitConnection(std::move(socket));
    accept(a, io);
  });
}

// Another user's connection is closed before anything of it is read, so no number of them can
// hold a slot or a header time-out's worth of the owner's port; the cap counts only our own
// user's connections.
void Server::Impl::admitConnection(tcp::socket socket) {
  if (foreignPeer(socket.native_handle())) return;  // the socket closes here
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    if (conns_.size() < owner.MaxConnections) {
      std::uint64_t id = nextConn_++;
      conn = std::make_shared<Connection>(*this, id, std::move(socket));
      conns_[id] = conn;
    }
  }
  if (conn) conn->Start();  // otherwise the socket closes here: too many connections
}

// Unknown owners count as foreign: a loopback port is reachable by every user of the machine.
// Warned once per run, because a caller can make its socket vanish before the check at will.
bool Server::Impl::foreignPeer(int fd) {
  auto v = owner.InspectPeer ? owner.InspectPeer(fd) : peerIsForeign(fd);
  if (v) return *v;
  if (!warnedPeer_.exchange(true)) {
    logger().Warn("could not check the caller's Windows session", {{"error", v.error().Message()}});
  }
  return true;
}

namespace {

Response answerResponse(detail::Answer answer) {
  Response res{static_cast<http::status>(answer.Status), 11};
  res.set(http::field::content_type, answer.ContentType);
  res.body() = std::move(answer.Body);
  return res;
}

// Answers to allowed origins carry the CORS headers, errors included.
Response withCORS(Response res, const std::string& origin) {
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.insert(http::field::vary, "Origin");
  }
  return res;
}

}  // namespace

std::variant<Response, Server::Impl::Admission> Server::Impl::admit(const Header& req) {
  // DNS rebinding: a page of any site can resolve its own name to 127.0.0.1, but it cannot make
  // the browser send a loopback Host header.
  int port = 0;
  {
    std::lock_guard lock(mu_);
    port = port_;
  }
  {
    std::string host, hostPort;
    if (req.count(http::field::host) != 1 || !base::SplitHostPort(sv(req[http::field::host]), host, hostPort) ||
        hostPort != std::to_string(port)) {
      return text(http::status::forbidden, "forbidden host");
    }
    std::string raw(sv(req[http::field::host]));
    host = lower(host);
    bool bracketed = raw.starts_with("[");
    if (!((host == "localhost" || host == "127.0.0.1") && !bracketed) && !(host == "::1" && bracketed)) {
      return text(http::status::forbidden, "forbidden host");
    }
  }

  if (req.count(http::field::origin) > 1) return text(http::status::forbidden, "origin not allowed");
  const std::string origin(sv(req[http::field::origin]));
  const bool allowed = !origin.empty() && origins.Allowed(origin);
  const std::string cors = allowed ? origin : "";

  if (req.method() == http::verb::options) {
    if (!allowed) return text(http::status::forbidden, "origin not allowed");
    Response res{http::status::no_content, 11};
    res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    res.set(http::field::access_control_allow_headers,
            "Origin, X-Requested-With, Content-Type, Accept, X-Quillpost-Token");
    res.set("Access-Control-Allow-Private-Network", "true");
    res.set(http::field::access_control_max_age, "1728000");
    return withCORS(std::move(res), cors);
  }
  if (!origin.empty() && !allowed) return text(http::status::forbidden, "origin not allowed");

  std::string_view target = sv(req.target());
  auto url = target.starts_with("/") ? base::ParseURL(target) : base::Fail("absolute target");
  if (!url) return withCORS(text(http::status::bad_request, "bad request"), cors);

  std::string token(sv(req[beast::string_view(kTokenHeader.data(), kTokenHeader.size())]));
  if (token.empty()) token = url->QueryValue("t");
  std::optional<Pairing> pairing;
  if (!token.empty() && lookup_) pairing = lookup_(token);
  if (!pairing) return withCORS(text(http::status::forbidden, "forbidden"), cors);
  std::unique_ptr<detail::Upload> upload;
  if (url->path == "/upload") {
    if (auto refusal = detail::RefuseUpload(agent, sv(req.method_string()), *url, *pairing)) {
      return withCORS(answerResponse(std::move(*refusal)), cors);
    }
    upload = std::make_unique<detail::Upload>(agent, clock(), sv(req.method_string()), *url,
                                              sv(req[http::field::content_type]), *pairing);
  }
  return Admission{cors, std::move(*pairing), std::move(*url), std::move(upload)};
}

Response Server::Impl::route(const Header& req, Admission& a, bool bodyTooLarge) {
  const std::string& path = a.url.path;
  if (a.upload) return withCORS(answerResponse(a.upload->Finish(bodyTooLarge)), a.origin);
  if (bodyTooLarge) return withCORS(text(http::status::payload_too_large, "request too large"), a.origin);
  if (req.method() == http::verb::get && detail::IsPagePath(path)) {
    // Every image answer varies by origin (withCORS adds it for an allowed one): a page cached
    // for an <img> must not answer a later CORS fetch without its CORS header.
    Response res = serveImage(req, path, a.url);
    if (a.origin.empty()) res.set(http::field::vary, "Origin");
    return withCORS(std::move(res), a.origin);
  }
  if (path == "/") return withCORS(text(http::status::ok, "Quillpost v" + agent.Version), a.origin);
  return withCORS(text(http::status::not_found, kNotFound), a.origin);
}

Response Server::Impl::serveImage(const Header& req, std::string_view path, const base::URL& url) {
  if (agent.CacheDir.empty()) return text(http::status::not_found, kNotFound);
  const std::filesystem::path file = agent.CacheDir / path.substr(1);

  // Keep a page in use out of the purge.
  const auto now = clock().Now();
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      now - std::chrono::system_clock::from_time_t(st.st_mtime) > kKeepAliveAge) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timespec times[2] = {ts, ts};
    (void)::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  int width = detail::AtoiOrZero(url.QueryValue("w"));
  int rotation = detail::AtoiOrZero(url.QueryValue("r"));
  auto page = detail::ReadPage(file);
  if (!page) return text(http::status::not_found, kNotFound);

  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "image/jpeg");
  res.set(http::field::cache_control, "private, no-cache");
  if (width <= 0 && rotation == 0) {
    res.set(http::field::last_modified, httpDate(page->mtime));
    auto since = parseHTTPDate(std::string(sv(req[http::field::if_modified_since])));
    if (since && page->mtime <= *since) {
      res.result(http::status::not_modified);
      return res;
    }
    res.body() = std::move(page->data);
    return res;
  }
  int quality = width > 0 ? 80 : 90;
  width = std::min(width, kMaxImageWidth);
  auto jpeg = sablekit::pipeline::TransformJPEG(page->data, width, rotation, quality);
  if (!jpeg) return text(http::status::internal_server_error, "could not read the page");
  res.set(http::field::cache_control, "private, max-age=86400");
  res.body() = std::move(*jpeg);
  return res;
}

void Server::Impl::closeAll() {
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::jthread> threads;
  std::unique_ptr<net::io_context> io;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    acceptors.swap(acceptors_);
    threads.swap(threads_);
    io = std::move(io_);
  }
  if (!io) return;

  for (auto& a : acceptors) {
    net::post(a->get_executor(), [acc = a.get()] {
      beast::error_code ignored;
      acc->close(ignored);
    });
  }
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(connMu_);
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Shutdown();
  live.clear();
  {
    std::unique_lock lock(connMu_);
    connGone_.wait_for(lock, kShutdownLimit, [&] { return conns_.empty(); });
  }
  io->stop();
  for (auto& t : threads) t.join();
  // Acceptors before their context; connections still queued die with the context.
  acceptors.clear();
  io.reset();
}

Server::Server(agent::Agent& agent, Origins& origins)
    : agent_(agent), impl_(std::make_unique<Impl>(*this, agent, origins)) {}

Server::~Server() { Close(); }

int Server::DataPort() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->port_;
}

void Server::Close() { impl_->closeAll(); }

base::Result<int> Server::ServeData(TokenLookup lookup) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu_);
  if (m.open_) return m.port_;
  if (m.closed_) return base::Fail("data port: closed");
  if (!m.io_) m.io_ = std::make_unique<net::io_context>(kIOThreads);

  const auto v4 = net::ip::make_address("127.0.0.1");
  const auto v6 = net::ip::make_address("::1");
  for (int port = FirstPort; port <= LastPort; ++port) {
    boost::system::error_code ec;
    auto a4 = m.listen(v4, port, ec);
    if (!a4) continue;
    auto a6 = m.listen(v6, port, ec);
    // Page addresses say "localhost", which a browser may resolve to either loopback: ::1 must be
    // ours as well. IPv4 alone only when the machine has no IPv6 at all.
    if (!a6 && ec == net::error::address_in_use) continue;
    if (!a6) m.logger().Info("data port without IPv6", {{"error", a6.error().Message()}});

    m.lookup_ = std::move(lookup);
    m.port_ = port;
    m.open_ = true;
    m.acceptors_.push_back(std::move(*a4));
    if (a6) m.acceptors_.push_back(std::move(*a6));
    for (auto& a : m.acceptors_) m.accept(*a, *m.io_);
    for (int i = 0; i < kIOThreads; ++i) m.threads_.emplace_back([io = m.io_.get()] { io->run(); });
    return port;
  }
  return base::Fail("no free port between " + std::to_string(FirstPort) + " and " + std::to_string(LastPort));
}

}  // namespace quillpost::localapi
