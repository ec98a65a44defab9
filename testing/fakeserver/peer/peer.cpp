/*
 * Plays the web-app side of a pairing against the fake server. The constructor makes random tokens
 * and builds the credentials that a claim or renewal answers. Start registers them with the
 * pairing routes, and listen starts a receiving thread on the pairing topic. Incoming messages
 * pass through receive, which files each one under its request id in arrivals_ and wakes waiters
 * through changed_. The query methods read arrivals_ under mu_, and the Wait methods poll them
 * through waitUntil. SendRaw publishes requests over the peer's own events connection or by an
 * HTTP publish, matching the transport the credentials describe, and the destructor cancels life_
 * and joins the receiver.
 */
#include "testing/fakeserver/peer/peer.h"

#include <algorithm>
#include <set>

#include "sablekit/base/random.h"
#include "sablekit/events/conn.h"
#include "sablekit/session/http_client.h"
#include "sablekit/sse/stream.h"

namespace qp_testing::fakeserver {

namespace base = sablekit::base;
using base::Json;

namespace {

// The code alphabet of the pairing server: no I, O, 0 or 1.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Builds eight characters in two groups of four, as in "ABCD-EFGH". It reads the random hex text
// two digits at a time and reduces each byte modulo the 32-letter alphabet: byte 0x4B (75) gives
// 75 % 32 = 11, which is 'M'.
std::string randomCode() {
  std::string hex = base::RandomHex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    // The dash goes before the fifth character, giving the canonical form that AddCode expects.
    if (i == 4) code.push_back('-');
    auto byte = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    code.push_back(kCodeAlphabet[static_cast<std::size_t>(byte) % kCodeAlphabet.size()]);
  }
  return code;
}

// The token an events socket presented: the subprotocol after "vtm", else the "token" parameter.
std::string socketToken(const Request& upgrade) {
  // A subprotocol list such as "vtm, <token>" carries the token second; any other list falls back
  // to the token query parameter.
  auto protocols = SplitHeaderList(upgrade.Header("Sec-WebSocket-Protocol"));
  if (protocols.size() >= 2 && protocols[0] == "vtm") return protocols[1];
  return upgrade.QueryValue("token");
}

}  // namespace

// Data that does not parse gives a null Json instead of an error.
Json Peer::Reply::Data() const { return base::ParseJson(data).value_or(Json()); }

Peer::Peer(FakeServer& server, PairingRoutes& routes, Options options)
    : server_(server), routes_(routes), options_(std::move(options)) {
  // An empty topic option gets a fresh random topic, so each peer has its own unless the test
  // names one.
  topic_ = options_.topic.empty() ? "vtt/" + base::RandomHex(16) : options_.topic;
  agent_token_ = "agent-" + base::RandomHex(16);
  agent_socket_token_ = "ws-agent-" + base::RandomHex(16);
  peer_socket_token_ = "ws-peer-" + base::RandomHex(16);
  publish_jwt_ = "pub-" + base::RandomHex(16);
  // events_url points the agent's stream at the request topic, while the peer itself follows
  // topic_ (see listen): agent and peer each read the half the other writes.
  credentials_ = {{"agent_token", agent_token_},
                  {"agent_exp", 4102444800},
                  {"topic", topic_},
                  {"label", options_.label},
                  {"events_url", server_.Origin() + EventService::kStreamPath + "?topic=" + RequestTopic()},
                  {"org", {{"id", options_.org_id}, {"name", options_.org_name}}}};
  // Only with publish set do the credentials tell the agent where to publish by HTTP and with
  // which token; SendRaw presents the same publish_jwt_ in stream mode.
  if (options_.publish) {
    credentials_["publish"] = {
        {"url", server_.Origin() + EventService::kPublishPath}, {"jwt", publish_jwt_}, {"topic", topic_}, {"v", 1}};
  }
  // The ws member exists only for kSocket. Its token differs from the peer's own socket token,
  // which is how DropAgentSocket tells the two sockets apart.
  if (options_.transport == Transport::kSocket) {
    credentials_["ws"] = {{"url", server_.SocketOrigin() + EventService::kSocketPath}, {"token", agent_socket_token_}};
  }
  // life_ bounds the receiving thread and every send; stop_ cancels it.
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

Peer::~Peer() {
  // Cancelling first lets the receiver's Run or Follow return, so the join below can finish.
  stop_();
  if (receiver_.joinable()) receiver_.join();
}

base::Result<std::unique_ptr<Peer>> Peer::Start(FakeServer& server, PairingRoutes& routes, Options options) {
  std::unique_ptr<Peer> peer(new Peer(server, routes, std::move(options)));
  // The token is registered before listening, so a renewal already works when Start returns. If
  // listen fails, the peer is destroyed, which stops and joins any thread it started.
  routes.AddAgentToken(peer->agent_token_, peer->credentials_);
  if (auto ok = peer->listen(); !ok) return base::Fail(ok.error());
  return peer;
}

base::Result<void> Peer::listen() {
  if (options_.transport == Transport::kSocket) {
    sablekit::events::Options o;
    // Dial and token are fixed, so every reconnect reaches the same socket path with the peer's
    // own token.
    o.Dial = [url = server_.SocketOrigin() + EventService::kSocketPath](const base::Context&) {
      return base::Result<std::string>(url);
    };
    o.Token = [token = peer_socket_token_] { return token; };
    // Messages reach receive on the connection's thread, not on the caller's.
    o.OnMessage = [this](const std::string& topic, const std::string& message) { receive(topic, message); };
    o.UserAgent = "test-peer";
    conn_ = sablekit::events::New(std::move(o));
    conn_->Subscribe({topic_});
    receiver_ = std::jthread([this] { conn_->Run(life_); });
  } else {
    // Stream mode follows topic_, the topic the agent replies on, not the request topic named in
    // the agent's credentials.
    std::string url = server_.Origin() + EventService::kStreamPath + "?topic=" + topic_;
    receiver_ = std::jthread([this, url] {
      sablekit::sse::FollowHooks hooks;
      hooks.Address = [url](const base::Context&, int) { return base::Result<std::string>(url); };
      // Each event must be an object with a string topic and a message; anything else is skipped.
      // The message is serialized back to text, so receive parses one form for both transports.
      hooks.OnData = [this](std::string_view data) {
        auto event = base::ParseJson(data);
        if (!event || !event->is_object()) return;
        const Json* topic = base::Member(*event, "topic");
        const Json* message = base::Member(*event, "message");
        if (topic == nullptr || !topic->is_string() || message == nullptr) return;
        receive(topic->get<std::string>(), base::Marshal(*message));
      };
      sablekit::sse::Follow(life_, hooks);
    });
  }
  // Waits until the relay counts one subscriber on topic_, so the agent's first reply cannot
  // arrive before the peer is listening.
  if (!server_.Events().WaitForSubscribers(topic_, 1)) return base::Fail("peer: could not listen on " + topic_);
  return {};
}

void Peer::receive(const std::string& topic, const std::string& message_json) {
  // Messages on other topics are dropped. value() throws on a member of the wrong type, and the
  // catch turns that into ignoring the message. A missing member takes its default, so {"id":"x"}
  // files a Reply with seq 0 and an empty kind.
  if (topic != topic_) return;
  auto m = base::ParseJson(message_json);
  if (!m || !m->is_object()) return;
  Reply r;
  try {
    r.id = m->value("id", "");
    r.seq = m->value("seq", std::int64_t{0});
    r.kind = m->value("kind", "");
    r.file = m->value("file", "");
    r.data = m->value("data", "");
    r.stub = m->value("stub", false);
  } catch (const Json::exception&) {
    return;  // not one of the agent's messages
  }
  // at is the arrival time that Events sorts by.
  r.at = std::chrono::steady_clock::now();
  // The hook is copied under the lock and called after the lock is released, so a hook that calls
  // Replies or other locking methods does not deadlock on mu_.
  std::function<void(const Reply&)> hook;
  {
    std::lock_guard lock(mu_);
    arrivals_[r.id].push_back(r);
    hook = on_reply_;
  }
  // Wakes every waitUntil caller so it rechecks its condition.
  changed_.notify_all();
  if (hook) hook(r);
}

std::string Peer::NewCode() {
  std::string code = randomCode();
  // Every code carries the same credentials, and AddCode makes each code claimable once.
  routes_.AddCode(code, credentials_);
  return code;
}

std::string Peer::Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

std::string Peer::AppLink(const std::string& code) const {
  return "vantorium-quillpost://pair?code=" + code + "&host=" + Host();
}

std::string Peer::WebLink(const std::string& code) const { return "http://" + Host() + "/quillpost/pair#" + code; }

base::Result<int> Peer::Send(const std::string& id, const std::string& method, const Json& args,
                             std::optional<std::int64_t> resume) {
  Json request = {{"id", id}, {"method", method}, {"args", args}};
  // resume is added only when given, so a plain Send publishes exactly id, method and args.
  if (resume) request["resume"] = *resume;
  return SendRaw(request);
}

base::Result<int> Peer::SendRaw(const Json& request) {
  // A ten-second deadline under life_ bounds the publish, and destroying the peer cancels it too.
  auto [ctx, cancel] = base::WithTimeout(life_, base::RealClock(), std::chrono::seconds(10));
  base::Result<int> sent = base::Fail("peer: not sent");
  // conn_ is set only in kSocket mode, so its presence picks the transport.
  if (conn_) {
    sent = conn_->Publish(ctx, RequestTopic(), request);
  } else {
    sablekit::session::HTTPClient client(std::chrono::seconds(10));
    sablekit::session::HTTPRequest post;
    post.Method = "POST";
    post.URL = server_.Origin() + EventService::kPublishPath;
    // publish_jwt_ goes as the bare Authorization value, with no scheme before it.
    post.Headers = {{"Content-Type", "application/json"}, {"Authorization", publish_jwt_}};
    post.Body = base::Marshal(Json{{"topic", RequestTopic()}, {"message", request}});
    auto answer = client.Do(ctx, post);
    if (!answer) {
      sent = base::Fail(answer.error());
    } else if (answer->StatusCode != 200) {
      sent = base::Fail("peer: publish answered HTTP " + std::to_string(answer->StatusCode));
    } else {
      auto body = base::ParseJson(answer->Body);
      // A 200 answer must carry an integer count, such as {"delivered":1}, and that count becomes
      // the result.
      const Json* delivered = body ? base::Member(*body, "delivered") : nullptr;
      if (delivered == nullptr || !delivered->is_number_integer()) {
        sent = base::Fail("peer: publish answer without a count");
      } else {
        sent = delivered->get<int>();
      }
    }
  }
  cancel();
  return sent;
}

// Walks the arrivals in order. A repeated seq counts as a duplicate and is otherwise ignored.
// in_order turns false whenever a first arrival is not the previous one plus one: 0,2,1 fails at 2
// (not 1) and again at 1 (not 3).
Peer::Received Peer::Replies(const std::string& id) const {
  Received out;
  std::lock_guard lock(mu_);
  auto it = arrivals_.find(id);
  if (it == arrivals_.end()) return out;
  std::set<std::int64_t> seen;
  std::optional<std::int64_t> last;
  for (const auto& r : it->second) {
    if (!seen.insert(r.seq).second) {
      ++out.duplicates;
      continue;
    }
    if (last && r.seq != *last + 1) out.in_order = false;
    last = r.seq;
    if (r.kind == "final") ++out.finals;
    out.replies.push_back(r);
  }
  return out;
}

std::int64_t Peer::Contiguous(const std::string& id) const {
  std::set<std::int64_t> seen;
  {
    std::lock_guard lock(mu_);
    auto it = arrivals_.find(id);
    if (it != arrivals_.end()) {
      for (const auto& r : it->second) seen.insert(r.seq);
    }
  }
  // Counts up from -1 while the next number is present: seqs {0,1,3} give 1, and {4} gives -1
  // because 0 never arrived.
  std::int64_t n = -1;
  while (seen.contains(n + 1)) ++n;
  return n;
}

std::optional<Peer::Reply> Peer::Final(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = arrivals_.find(id);
  if (it == arrivals_.end()) return std::nullopt;
  // Returns the first final in arrival order; later copies of it change nothing.
  for (const auto& r : it->second) {
    if (r.kind == "final") return r;
  }
  return std::nullopt;
}

// cond runs with mu_ released, because the conditions passed in call Replies, Final or Hellos,
// which lock mu_ themselves. After a timeout the condition is checked once more, so an arrival
// right at the deadline still counts.
bool Peer::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    bool ok = cond();
    lock.lock();
    if (ok) return true;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
      lock.unlock();
      return cond();
    }
  }
}

bool Peer::WaitFinal(const std::string& id, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return Final(id).has_value(); }, limit);
}

bool Peer::WaitReplies(const std::string& id, const std::function<bool(const Received&)>& pred,
                       std::chrono::milliseconds limit) const {
  return waitUntil([&] { return pred(Replies(id)); }, limit);
}

std::vector<Peer::Reply> Peer::Hellos() const {
  std::lock_guard lock(mu_);
  // Hellos are filed under the id "hello", so they come back in arrival order.
  auto it = arrivals_.find("hello");
  return it == arrivals_.end() ? std::vector<Reply>{} : it->second;
}

bool Peer::WaitHellos(std::size_t n, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return Hellos().size() >= n; }, limit);
}

// Events come under many ids, so they are gathered from the whole map and then sorted by arrival
// time.
std::vector<Peer::Reply> Peer::Events() const {
  std::vector<Reply> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, list] : arrivals_) {
    for (const auto& r : list) {
      if (r.kind == "event") out.push_back(r);
    }
  }
  std::sort(out.begin(), out.end(), [](const Reply& a, const Reply& b) { return a.at < b.at; });
  return out;
}

void Peer::SetOnReply(std::function<void(const Reply&)> fn) {
  std::lock_guard lock(mu_);
  on_reply_ = std::move(fn);
}

int Peer::DropAgentSocket() {
  int dropped = 0;
  for (const auto& socket : server_.Events().EventSockets()) {
    // Only sockets whose upgrade presented the agent's socket token from the credentials are
    // dropped; the peer's own socket carries peer_socket_token_ and stays.
    if (socket->Open() && socketToken(socket->Upgrade()) == agent_socket_token_) {
      socket->Drop();
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace qp_testing::fakeserver
