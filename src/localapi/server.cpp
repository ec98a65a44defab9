// The data port on Beast: its listeners and routes. All HTTP library code of the component stays in
// this file and session_internal.h.
#include "src/localapi/server.h"

#include <fcntl.h>
#include <sys/socket.h>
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
#include <deque>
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
#include "src/localapi/session_internal.h"
#include "src/platform/open_files.h"
#include "src/platform/socket_owner.h"

namespace quillpost::localapi {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using detail::Header;
using detail::Response;
using detail::Text;
// Each data port connection.
using Connection = detail::Session<tcp>;

constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr int kIOThreads = 4;
// The most accepted connections waiting for the owner check; accepting pauses at it (or at the
// port's share of descriptors), and the kernel's backlog holds the connections that come meanwhile.
// Each is a descriptor and a few bytes. Many times the kernel's backlog: a round of the check takes
// every connection that waits, so another user's flood costs a table read per round, not one per
// few hundred connections, and the owner's connection waits for a round or two.
constexpr std::size_t kMaxUnchecked = 16384;
// The most sessions the port's descriptors are counted for (Server::MaxSessions by default, and
// the sessions told there is no room): each holds a few tens of KiB at most.
constexpr std::size_t kMaxSessions = 1024;
// The most sessions at once being told there is no room, beside the others: each reads a header
// and answers it.
constexpr std::size_t kMaxTurnedAway = 128;
// How long a listener rests after a failed accept (out of descriptors, say) before it tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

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


}  // namespace

struct Server::Impl final : detail::Handler {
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
  // Keeps the I/O threads running while nothing is pending on them: connections waiting for an
  // upload's answer, listeners waiting for room. Reset by closeAll.
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
  std::unique_ptr<WorkGuard> work_;                        // guarded by mu_
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;  // guarded by mu_
  std::vector<std::jthread> threads_;                      // guarded by mu_
  // Uploads' commits; made under mu_ before the listeners start, stopped by closeAll.
  std::unique_ptr<detail::Committer> committer_;

  // Accepted connections waiting for the owner check, which runs off the accept path on a
  // thread of its own, on every connection waiting at once. The listeners pause while the checker
  // is behind or the port holds its share of the process's descriptors, so another user's
  // connections, however many, wait in the kernel's backlog and not in the agent's open files.
  std::mutex checkMu_;
  std::condition_variable checkWake_;
  std::vector<tcp::socket> unchecked_;   // guarded by checkMu_
  bool checking_ = true;                 // guarded by checkMu_; false once closing
  std::size_t held_ = 0;                 // guarded by checkMu_; sockets accepted and not closed yet
  std::vector<tcp::acceptor*> paused_;   // guarded by checkMu_; listeners waiting for room
  std::size_t maxHeld_ = 0;              // set before the listeners start: the port's share
  net::io_context* acceptIO_ = nullptr;  // set before the listeners start
  std::atomic<bool> warnedAccept_{false};
  std::atomic<std::uint64_t> rounds_{0};  // of the owner check, begun
  std::jthread checker_;                // guarded by mu_; started with the listeners, joined by closeAll

  // Listening descriptors and their protocols, for the checker's own accepting; set before the
  // listeners start.
  std::vector<std::pair<int, tcp>> listening_;

  std::mutex connMu_;
  std::condition_variable connGone_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> conns_;  // guarded by connMu_
  std::uint64_t nextConn_ = 1;                                // guarded by connMu_
  // Of conns_, those whose request is an upload (read, waiting for its commit or answered): they
  // have slots of their own, so page images are answered whatever the uploads do.
  std::size_t uploads_ = 0;       // guarded by connMu_
  std::size_t uploadsRead_ = 0;   // guarded by connMu_; of uploads_, those whose body is being read
  std::size_t busy_ = 0;          // guarded by connMu_; of conns_, told there is no room
  std::atomic<bool> stopping_{false};  // every request is told the agent stops
  bool admitting_ = true;     // guarded by connMu_; false once closing
  // Our own connections over the cap, waiting for room, oldest first; answered busy once they have
  // waited RoomWait.
  struct Waiting {
    tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Waiting> room_;  // guarded by connMu_

  // Answers every request "busy" and closes the connection: for connections that found no room.
  struct BusyDoor final : detail::Handler {
    explicit BusyDoor(Impl& s) : srv(s) {}
    Impl& srv;
    std::variant<Response, std::unique_ptr<detail::Exchange>> Admit(const Header& req) override;
  } busyDoor_{*this};
  std::atomic<bool> warnedPeer_{false};

  sablekit::log::Logger logger() const { return owner.Log ? *owner.Log : sablekit::log::Default(); }
  base::Clock& clock() const { return owner.Clock != nullptr ? *owner.Clock : base::RealClock(); }

  base::Result<std::unique_ptr<tcp::acceptor>> listen(const net::ip::address& addr, int port,
                                                      boost::system::error_code& ec);
  void accept(tcp::acceptor& a, net::io_context& io);
  void retryAccept(tcp::acceptor& a, net::io_context& io, const beast::error_code& why);
  // Hands an accepted socket to the checker; whether `a` accepts on (otherwise it waits for room).
  bool check(tcp::socket socket, tcp::acceptor& a);
  // Room for another accepted socket.
  bool roomLocked() const { return unchecked_.size() < kMaxUnchecked && held_ < maxHeld_; }
  // `n` accepted sockets were closed: paused listeners accept again once there is room.
  void release(std::size_t n);
  void resume(const std::vector<tcp::acceptor*>& listeners);
  void checkLoop();
  // Whether each socket's peer counts as another user's, in order.
  std::vector<bool> foreignPeers(std::vector<tcp::socket>& sockets);
  // Takes a connection of our own user: served now, or waiting for room.
  void admitConnection(tcp::socket socket);
  // Serves the waiting connections there is room for, and tells those that waited long enough
  // that the port is busy.
  void admitWaiting();
  // Makes a session (under connMu_) for Start on the returned executor; `busy`: one that is told
  // the port is busy.
  std::pair<std::shared_ptr<Connection>, net::any_io_executor> startLocked(tcp::socket socket, bool busy);
  std::size_t activeLocked() const {
    const std::size_t others = uploads_ + busy_;
    return conns_.size() > others ? conns_.size() - others : 0;
  }
  // Room for one more connection to be read or answered.
  bool roomForOneLocked() const {
    return activeLocked() < owner.MaxConnections && conns_.size() - busy_ < owner.MaxSessions;
  }
  // Accepts, on the checker's thread, every connection waiting in the listeners' backlog that there
  // is room for, into `batch`.
  void acceptPending(std::vector<tcp::socket>& batch);
  // A request to "/upload" begins: it leaves the connection's slot for a slot of the uploads, and
  // has one for reading its body unless all are taken. Whether it has.
  bool uploadBegins();
  // Its body is read (with a slot of its own); its connection is done with it.
  void uploadRead();
  void uploadEnds(bool reading);
  void closeAll();

  // Who is asking, once the request's header passed every check.
  struct Admission {
    std::string origin;  // the Origin header, when allowed
    Pairing pairing;
    base::URL url;
    std::unique_ptr<detail::Upload> upload;  // for "/upload": takes the body as it comes
  };
  std::variant<Response, std::unique_ptr<detail::Exchange>> Admit(const Header& req) override;
  // Answers an admitted request once its body is read. `bodyTooLarge`: its body was over the
  // route's limit, not read whole.
  Response route(const Header& req, Admission& a, bool bodyTooLarge);
  Response serveImage(const Header& req, std::string_view path, const base::URL& url);
  // Settles and commits an upload off the I/O threads; the answer, with the CORS headers of
  // `origin`, goes to `reply`.
  void commit(std::unique_ptr<detail::Upload> upload, bool bodyTooLarge, const std::string& origin,
              const base::Context& peer, detail::Exchange::Reply reply);
};

namespace {

// A connection's upload, from its header until the connection is done with it (its next request's
// header, or its end).
class UploadMark {
 public:
  explicit UploadMark(Server::Impl& srv) : srv_(srv), reading_(srv.uploadBegins()) {}
  ~UploadMark() { srv_.uploadEnds(reading_.exchange(false)); }
  UploadMark(const UploadMark&) = delete;
  UploadMark& operator=(const UploadMark&) = delete;
  // Whether its body may be read: one of the uploads' slots is its own.
  bool Reading() const { return reading_.load(); }
  void BodyRead() {
    if (reading_.exchange(false)) srv_.uploadRead();
  }

 private:
  Server::Impl& srv_;
  std::atomic<bool> reading_;
};

// An admitted request of the server's routes.
class Admitted final : public detail::Exchange {
 public:
  Admitted(Server::Impl& srv, Server::Impl::Admission a, std::unique_ptr<UploadMark> mark)
      : srv_(srv), a_(std::move(a)), mark_(std::move(mark)) {}
  std::uint64_t BodyLimit() const override { return a_.upload ? kMaxUploadBody : detail::kSmallBody; }
  void Body(std::string_view bytes) override {
    if (a_.upload) a_.upload->Body(bytes);
  }
  Response Answer(const Header& req, bool bodyTooLarge) override { return srv_.route(req, a_, bodyTooLarge); }
  // An upload is answered by the committing thread.
  void Respond(const Header& req, bool bodyTooLarge, const base::Context& peer, Reply reply) override {
    if (mark_) mark_->BodyRead();
    if (!a_.upload) return reply(srv_.route(req, a_, bodyTooLarge));
    srv_.commit(std::move(a_.upload), bodyTooLarge, a_.origin, peer, std::move(reply));
  }

 private:
  Server::Impl& srv_;
  Server::Impl::Admission a_;
  std::unique_ptr<UploadMark> mark_;  // for an upload
};

// An upload that found every slot for reading uploads taken: told so at once, its body unread. It
// keeps its mark until the connection ends, so that the drain of its body holds no connection's
// slot.
class UploadsFull final : public detail::Exchange {
 public:
  UploadsFull(std::unique_ptr<UploadMark> mark, std::string origin)
      : mark_(std::move(mark)), origin_(std::move(origin)) {}
  std::uint64_t BodyLimit() const override { return 0; }
  void Body(std::string_view) override {}
  Response Answer(const Header&, bool) override;

 private:
  std::unique_ptr<UploadMark> mark_;
  std::string origin_;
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
  if (!ec) a->non_blocking(true, ec);  // the checker accepts from it too, never waiting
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
    if (ec) return retryAccept(a, io, ec);
    if (check(std::move(socket), a)) accept(a, io);
  });
}

// Out of descriptors, the connection stays in the kernel's backlog: trying again at once would
// only spin.
void Server::Impl::retryAccept(tcp::acceptor& a, net::io_context& io, const beast::error_code& why) {
  if (!warnedAccept_.exchange(true)) {
    logger().Warn("data port could not accept a connection", {{"error", why.message()}});
  }
  auto timer = std::make_shared<net::steady_timer>(a.get_executor(), kAcceptRetry);
  timer->async_wait([this, &a, &io, timer](beast::error_code ec) {
    if (!ec && a.is_open()) accept(a, io);
  });
}

void Server::Impl::release(std::size_t n) {
  std::vector<tcp::acceptor*> listeners;
  {
    std::lock_guard lock(checkMu_);
    held_ -= n;
    if (checking_ && roomLocked()) listeners.swap(paused_);
  }
  resume(listeners);
}

// A listener closed meanwhile ends its accept at once.
void Server::Impl::resume(const std::vector<tcp::acceptor*>& listeners) {
  for (tcp::acceptor* a : listeners) net::post(a->get_executor(), [this, a] { accept(*a, *acceptIO_); });
}

// Another user's connection is closed before anything of it is read, so no number of them can
// hold a slot or a header time-out's worth of the owner's port; the cap counts only our own
// user's connections. The check never holds up accepting: where the socket tables must be read,
// one read answers every connection that arrived meanwhile, so a flood of them costs a read or
// two per round instead of one each, in front of the owner's page.
bool Server::Impl::check(tcp::socket socket, tcp::acceptor& a) {
  bool more = false;
  {
    std::lock_guard lock(checkMu_);
    if (!checking_) return false;  // closing: the socket closes here
    unchecked_.push_back(std::move(socket));
    ++held_;
    more = roomLocked();
    if (!more) paused_.push_back(&a);
  }
  checkWake_.notify_one();
  return more;
}

void Server::Impl::checkLoop() {
  for (;;) {
    std::vector<tcp::socket> batch;
    std::vector<tcp::acceptor*> listeners;
    {
      std::unique_lock lock(checkMu_);
      checkWake_.wait(lock, [&] { return !checking_ || !unchecked_.empty(); });
      if (!checking_) return;
      batch.swap(unchecked_);
    }
    // Whatever else waits in the backlog joins this round, so that one read of the tables answers
    // every connection made before it began.
    acceptPending(batch);
    {
      std::lock_guard lock(checkMu_);
      if (roomLocked()) listeners.swap(paused_);
    }
    resume(listeners);  // accepting goes on while this batch is checked
    ++rounds_;
    const std::vector<bool> foreign = foreignPeers(batch);
    std::size_t closed = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!foreign[i]) {
        admitConnection(std::move(batch[i]));
        continue;
      }
      // Reset rather than closed in order: a closed connection would stay in the socket tables,
      // waiting out its close, and every round would read it again.
      const ::linger reset{1, 0};
      ::setsockopt(batch[i].native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ++closed;
    }
    batch.clear();  // the others close here, unread
    release(closed);
  }
}

void Server::Impl::acceptPending(std::vector<tcp::socket>& batch) {
  for (const auto& [fd, protocol] : listening_) {
    for (;;) {
      {
        std::lock_guard lock(checkMu_);
        if (batch.size() >= kMaxUnchecked || held_ >= maxHeld_) return;
      }
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn < 0) break;  // none waiting (or out of descriptors: the listeners' own loop rests)
      tcp::socket socket(net::make_strand(*acceptIO_));
      boost::system::error_code ec;
      socket.assign(protocol, conn, ec);
      if (ec) {
        ::close(conn);
        continue;
      }
      {
        std::lock_guard lock(checkMu_);
        ++held_;
      }
      batch.push_back(std::move(socket));
    }
  }
}

// Unknown owners count as foreign: a loopback port is reachable by every user of the machine.
// Warned once per run, because a caller can make its socket vanish before the check at will.
std::vector<bool> Server::Impl::foreignPeers(std::vector<tcp::socket>& sockets) {
  std::vector<base::Result<bool>> verdicts;
  if (owner.InspectPeer) {
    for (auto& s : sockets) verdicts.push_back(owner.InspectPeer(s.native_handle()));
  } else {
    std::vector<int> fds;
    for (auto& s : sockets) fds.push_back(s.native_handle());
    for (auto& ours : platform::PeersAreOurs(fds, owner.PeerTables)) {
      verdicts.push_back(ours ? base::Result<bool>(!*ours) : std::unexpected(ours.error()));
    }
  }
  std::vector<bool> foreign;
  for (const auto& v : verdicts) {
    if (!v && !warnedPeer_.exchange(true)) {
      logger().Warn("could not check the caller's Windows session", {{"error", v.error().Message()}});
    }
    foreign.push_back(v.value_or(true));
  }
  return foreign;
}

std::pair<std::shared_ptr<Connection>, net::any_io_executor> Server::Impl::startLocked(tcp::socket socket,
                                                                                      bool busy) {
  net::any_io_executor executor = socket.get_executor();
  const std::uint64_t id = nextConn_++;
  if (busy) ++busy_;
  auto conn = std::make_shared<Connection>(
      busy ? static_cast<detail::Handler&>(busyDoor_) : *this,
      detail::SessionTimeouts{owner.HeaderTimeout, owner.BodyTimeout}, std::move(socket), [this, id, busy] {
        {
          std::lock_guard lock(connMu_);
          conns_.erase(id);
          if (busy) --busy_;
          connGone_.notify_all();
        }
        release(1);
        admitWaiting();
      });
  conns_[id] = conn;
  return {std::move(conn), std::move(executor)};
}

// Started on their own strands, as the check runs on a thread of its own.
void Server::Impl::admitConnection(tcp::socket socket) {
  std::pair<std::shared_ptr<Connection>, net::any_io_executor> conn;
  bool waits = false;
  {
    std::lock_guard lock(connMu_);
    if (!admitting_) return;  // closing: the socket closes here
    if (room_.empty() && roomForOneLocked()) {
      conn = startLocked(std::move(socket), false);
    } else {
      room_.push_back({std::move(socket), std::chrono::steady_clock::now()});
      waits = true;
    }
  }
  if (conn.first) {
    net::post(conn.second, [c = std::move(conn.first)] { c->Start(); });
    return;
  }
  if (!waits) return;
  // Looks again once its wait is over (a slot freed meanwhile looks at once).
  auto timer = std::make_shared<net::steady_timer>(net::make_strand(*acceptIO_), owner.RoomWait);
  timer->async_wait([this, timer](beast::error_code ec) {
    if (!ec) admitWaiting();
  });
}

void Server::Impl::admitWaiting() {
  std::vector<std::pair<std::shared_ptr<Connection>, net::any_io_executor>> started;
  {
    std::lock_guard lock(connMu_);
    const auto now = std::chrono::steady_clock::now();
    while (admitting_ && !room_.empty()) {
      // One that has waited long enough is told there is no room, beside the sessions open.
      const bool room = roomForOneLocked();
      if (!room && (now - room_.front().since < owner.RoomWait || busy_ >= kMaxTurnedAway)) break;
      started.push_back(startLocked(std::move(room_.front().socket), !room));
      room_.pop_front();
    }
  }
  for (auto& [conn, executor] : started) net::post(executor, [conn] { conn->Start(); });
}

bool Server::Impl::uploadBegins() {
  bool reading = false;
  {
    std::lock_guard lock(connMu_);
    ++uploads_;
    reading = uploadsRead_ < owner.MaxConnections;
    if (reading) ++uploadsRead_;
  }
  admitWaiting();  // its connection's slot is free
  return reading;
}

void Server::Impl::uploadRead() {
  std::lock_guard lock(connMu_);
  --uploadsRead_;
}

void Server::Impl::uploadEnds(bool reading) {
  std::lock_guard lock(connMu_);
  --uploads_;
  if (reading) --uploadsRead_;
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

namespace detail {

Response Text(http::status status, std::string_view msg) {
  Response res{status, 11};
  res.set(http::field::content_type, std::string(kTextType));
  res.body() = std::string(msg) + "\n";
  return res;
}

std::variant<Response, Checked> CheckRequest(const Header& req, int port, const Origins& origins) {
  // DNS rebinding: a page of any site can resolve its own name to 127.0.0.1, but it cannot make
  // the browser send a loopback Host header.
  {
    std::string host, hostPort;
    if (req.count(http::field::host) != 1 || !base::SplitHostPort(sv(req[http::field::host]), host, hostPort) ||
        hostPort != std::to_string(port)) {
      return Text(http::status::forbidden, "forbidden host");
    }
    std::string raw(sv(req[http::field::host]));
    host = lower(host);
    bool bracketed = raw.starts_with("[");
    if (!((host == "localhost" || host == "127.0.0.1") && !bracketed) && !(host == "::1" && bracketed)) {
      return Text(http::status::forbidden, "forbidden host");
    }
  }

  if (req.count(http::field::origin) > 1) return Text(http::status::forbidden, "origin not allowed");
  const std::string origin(sv(req[http::field::origin]));
  const bool allowed = !origin.empty() && origins.Allowed(origin);
  const std::string cors = allowed ? origin : "";

  if (req.method() == http::verb::options) {
    if (!allowed) return Text(http::status::forbidden, "origin not allowed");
    Response res{http::status::no_content, 11};
    res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    res.set(http::field::access_control_allow_headers,
            "Origin, X-Requested-With, Content-Type, Accept, X-Quillpost-Token");
    res.set("Access-Control-Allow-Private-Network", "true");
    res.set(http::field::access_control_max_age, "1728000");
    return withCORS(std::move(res), cors);
  }
  if (!origin.empty() && !allowed) return Text(http::status::forbidden, "origin not allowed");

  std::string_view target = sv(req.target());
  auto url = target.starts_with("/") ? base::ParseURL(target) : base::Fail("absolute target");
  if (!url) return withCORS(Text(http::status::bad_request, "bad request"), cors);
  return Checked{cors, std::move(*url)};
}

}  // namespace detail

std::variant<Response, std::unique_ptr<detail::Exchange>> Server::Impl::Admit(const Header& req) {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    port = port_;
  }
  auto checked = detail::CheckRequest(req, port, origins);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  auto& [cors, url] = std::get<detail::Checked>(checked);
  // The pairings and the queue go away before the port: a request now is told why it fails.
  if (stopping_) return withCORS(answerResponse(detail::StoppingAnswer()), cors);

  std::string token(sv(req[beast::string_view(kTokenHeader.data(), kTokenHeader.size())]));
  if (token.empty()) token = url.QueryValue("t");
  std::optional<Pairing> pairing;
  if (!token.empty() && lookup_) pairing = lookup_(token);
  if (!pairing) return withCORS(Text(http::status::forbidden, "forbidden"), cors);
  std::unique_ptr<detail::Upload> upload;
  std::unique_ptr<UploadMark> mark;
  if (url.path == "/upload") {
    if (auto refusal = detail::RefuseUpload(agent, sv(req.method_string()), url, *pairing)) {
      return withCORS(answerResponse(std::move(*refusal)), cors);
    }
    mark = std::make_unique<UploadMark>(*this);
    if (!mark->Reading()) return std::make_unique<UploadsFull>(std::move(mark), cors);
    upload = std::make_unique<detail::Upload>(agent, clock(), sv(req.method_string()), url,
                                              sv(req[http::field::content_type]), *pairing);
  }
  return std::make_unique<Admitted>(
      *this, Admission{cors, std::move(*pairing), std::move(url), std::move(upload)}, std::move(mark));
}

Response Server::Impl::route(const Header& req, Admission& a, bool bodyTooLarge) {
  const std::string& path = a.url.path;
  if (a.upload) return withCORS(answerResponse(a.upload->Finish(bodyTooLarge)), a.origin);
  if (bodyTooLarge) return withCORS(Text(http::status::payload_too_large, "request too large"), a.origin);
  if (req.method() == http::verb::get && detail::IsPagePath(path)) {
    // Every image answer varies by origin (withCORS adds it for an allowed one): a page cached
    // for an <img> must not answer a later CORS fetch without its CORS header.
    Response res = serveImage(req, path, a.url);
    if (a.origin.empty()) res.set(http::field::vary, "Origin");
    return withCORS(std::move(res), a.origin);
  }
  if (path == "/") return withCORS(Text(http::status::ok, "Quillpost v" + agent.Version), a.origin);
  return withCORS(Text(http::status::not_found, kNotFound), a.origin);
}

Response UploadsFull::Answer(const Header&, bool) {
  Response res = withCORS(answerResponse(detail::BusyAnswer()), origin_);
  res.set(http::field::retry_after, "1");
  res.keep_alive(false);
  return res;
}

// The connection waits for the committing thread holding nothing but its socket, and none of the
// connections' slots (its upload holds one of the uploads' slots no longer).
void Server::Impl::commit(std::unique_ptr<detail::Upload> upload, bool bodyTooLarge, const std::string& origin,
                          const base::Context& peer, detail::Exchange::Reply reply) {
  committer_->Submit(std::move(upload), bodyTooLarge, peer,
                     [origin, reply = std::move(reply)](detail::Answer answer) {
                       reply(withCORS(answerResponse(std::move(answer)), origin));
                     });
}

std::variant<Response, std::unique_ptr<detail::Exchange>> Server::Impl::BusyDoor::Admit(const Header& req) {
  int port = 0;
  {
    std::lock_guard lock(srv.mu_);
    port = srv.port_;
  }
  auto checked = detail::CheckRequest(req, port, srv.origins);
  Response res;
  if (auto* refusal = std::get_if<Response>(&checked)) {
    res = std::move(*refusal);
  } else {
    res = withCORS(answerResponse({503, "application/json",
                                   base::Marshal(base::Json{{"message", detail::kConnectionsText}}) + "\n"}),
                   std::get<detail::Checked>(checked).cors);
    res.set(http::field::retry_after, "1");
  }
  res.keep_alive(false);  // one answer, then the connection ends
  return res;
}

Response Server::Impl::serveImage(const Header& req, std::string_view path, const base::URL& url) {
  if (agent.CacheDir.empty()) return Text(http::status::not_found, kNotFound);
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
  if (!page) return Text(http::status::not_found, kNotFound);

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
  if (!jpeg) return Text(http::status::internal_server_error, "could not read the page");
  res.set(http::field::cache_control, "private, max-age=86400");
  res.body() = std::move(*jpeg);
  return res;
}

void Server::Impl::closeAll() {
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::jthread> threads;
  std::unique_ptr<net::io_context> io;
  std::jthread checker;
  std::unique_ptr<WorkGuard> work;
  detail::Committer* committer = nullptr;  // none when no port was opened
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    acceptors.swap(acceptors_);
    threads.swap(threads_);
    checker.swap(checker_);
    io = std::move(io_);
    work.swap(work_);
    committer = committer_.get();
  }
  if (!io) return;
  std::vector<tcp::socket> unchecked;  // closed here, unread
  {
    std::lock_guard lock(checkMu_);
    checking_ = false;
    unchecked.swap(unchecked_);
  }
  checkWake_.notify_all();
  if (checker.joinable()) checker.join();  // no connection is admitted after this
  unchecked.clear();                       // while their context lives
  std::deque<Waiting> waitingRoom;         // closed here: the port is going away
  {
    std::lock_guard lock(connMu_);
    admitting_ = false;
    waitingRoom.swap(room_);
  }
  waitingRoom.clear();

  for (auto& a : acceptors) {
    net::post(a->get_executor(), [acc = a.get()] {
      beast::error_code ignored;
      acc->close(ignored);
    });
  }
  // Uploads waiting for the queue are answered now (busy), whoever holds it.
  if (committer) committer->Stop();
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
  work.reset();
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

void Server::Stopping() { impl_->stopping_ = true; }

std::uint64_t Server::CheckRounds() const { return impl_->rounds_.load(); }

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
    m.committer_ = std::make_unique<detail::Committer>(m.clock());
    // Half the process's descriptors at most, the rest kept for the agent's own work.
    m.maxHeld_ = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(platform::OpenFileLimit() / 2, 1, kMaxSessions + kMaxUnchecked));
    m.acceptIO_ = m.io_.get();
    for (auto& a : m.acceptors_) {
      m.listening_.emplace_back(a->native_handle(), a->local_endpoint().protocol());
    }
    m.checker_ = std::jthread([&m] { m.checkLoop(); });
    for (auto& a : m.acceptors_) m.accept(*a, *m.io_);
    m.work_ = std::make_unique<Impl::WorkGuard>(m.io_->get_executor());
    for (int i = 0; i < kIOThreads; ++i) m.threads_.emplace_back([io = m.io_.get()] { io->run(); });
    return port;
  }
  return base::Fail("no free port between " + std::to_string(FirstPort) + " and " + std::to_string(LastPort));
}

}  // namespace quillpost::localapi
