// A paired peer on the fake server: the web app in a browser (or a remote desktop's scanner page)
// as the agent sees it over the event relay. It makes pairing codes the way the server's web app
// would, sends requests on the pairing's request topic and collects the agent's replies ("ack",
// "ping", "page", "final"), its hellos and its events, over the events socket or the event stream
// as its credentials say. It can drop the agent's socket to show a lost connection.
//
//   auto server = FakeServer::Start().value();
//   auto pairing = InstallPairingRoutes(*server);
//   auto peer = Peer::Start(*server, *pairing, {.transport = Peer::Transport::kSocket}).value();
//   remote.PairLink(ctx, peer->AppLink(peer->NewCode()));   // the agent claims the code
//   peer->WaitHellos(1);
//   peer->Send("s1", "StartScan", {"", "fake-dir", ""});
//   peer->WaitFinal("s1");
//   for (auto& r : peer->Replies("s1")) ...                   // one per number, in order
//
// Every wait is bounded in real time; every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"

namespace sablekit::events {
class Conn;
}

namespace qp_testing::fakeserver {

class Peer {
 public:
  enum class Transport {
    kSocket,  // the credentials grant the agent the events socket; the peer uses one too
    kStream,  // no socket: the agent reads an event stream and replies by HTTP publish; so does the peer
  };

  struct Options {
    Transport transport = Transport::kSocket;
    std::string topic;  // the pairing topic; "": "vtt/" + 32 random hexadecimal digits
    std::string label = "Test peer";
    std::int64_t org_id = 7;
    std::string org_name = "Acme";
    // Whether the credentials carry publish information (the agent's HTTP way to reply).
    bool publish = true;
  };

  // One message the agent published on the pairing topic.
  struct Reply {
    std::string id;  // the request id, "hello", or "ev-<n>"
    std::int64_t seq = 0;
    std::string kind;  // "ack", "ping", "page", "final", "hello", "event"
    std::string file;
    std::string data;  // JSON text
    bool stub = false;
    std::chrono::steady_clock::time_point at;  // when the peer received it

    // data decoded; null when it is not JSON.
    sablekit::base::Json Data() const;
  };

  // What arrived for one request id.
  struct Received {
    std::vector<Reply> replies;  // one per sequence number, in the order they first arrived
    int duplicates = 0;          // arrivals of a number already held
    // Every first arrival was the next number after the one before (the first one counts from
    // its own number): nothing skipped, nothing out of order.
    bool in_order = true;
    int finals = 0;  // distinct final replies
  };

  // Registers the peer's credentials with the pairing routes (its agent token renews them) and
  // starts listening on the pairing topic; returns once the relay counts the peer as a listener.
  static sablekit::base::Result<std::unique_ptr<Peer>> Start(FakeServer& server, PairingRoutes& routes,
                                                             Options options);
  static sablekit::base::Result<std::unique_ptr<Peer>> Start(FakeServer& server, PairingRoutes& routes) {
    return Start(server, routes, Options{});
  }
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A new pairing code in canonical form ("ABCD-EFGH"), as the server hands one to the web app:
  // one claim of it answers the peer's credentials.
  std::string NewCode();
  // "vantorium-quillpost://pair?code=<code>&host=<host>": pairs a browser.
  std::string AppLink(const std::string& code) const;
  // "http://<host>/quillpost/pair#<code>": pairs a remote desktop.
  std::string WebLink(const std::string& code) const;
  // The server host the links name ("127.0.0.1:<port>").
  std::string Host() const;

  const std::string& Topic() const { return topic_; }
  std::string RequestTopic() const { return topic_ + "/req"; }
  const std::string& AgentToken() const { return agent_token_; }
  // The credentials a claim or renewal answers, as the server writes them.
  const sablekit::base::Json& Credentials() const { return credentials_; }

  // Publishes a request on the request topic over the peer's own transport; gives how many
  // listeners it reached (0: the agent was not listening). With `resume`, asks the agent to
  // deliver the request's replies again after that number.
  sablekit::base::Result<int> Send(const std::string& id, const std::string& method,
                                   const sablekit::base::Json& args = sablekit::base::Json::array(),
                                   std::optional<std::int64_t> resume = std::nullopt);
  // Publishes any request object as it is.
  sablekit::base::Result<int> SendRaw(const sablekit::base::Json& request);

  // What arrived for `id` so far.
  Received Replies(const std::string& id) const;
  // The highest number n such that replies 0..n of `id` all arrived; -1 when reply 0 did not.
  std::int64_t Contiguous(const std::string& id) const;
  // The final reply of `id`, once it arrived.
  std::optional<Reply> Final(const std::string& id) const;
  // Waits until the final reply of `id` arrived.
  bool WaitFinal(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until `pred` holds for what arrived for `id`.
  bool WaitReplies(const std::string& id, const std::function<bool(const Received&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The hellos received, oldest first (one per connection of the agent).
  std::vector<Reply> Hellos() const;
  bool WaitHellos(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Events (Deliver, Broadcast) received, oldest first.
  std::vector<Reply> Events() const;

  // Called for every message as it arrives, on the peer's receiving thread; set it before the
  // agent pairs. It must not block.
  void SetOnReply(std::function<void(const Reply&)> fn);

  // Ends the agent's open events sockets at once, without a close frame, as a lost connection
  // would; the peer's own socket stays. Returns how many were dropped.
  int DropAgentSocket();

 private:
  Peer(FakeServer& server, PairingRoutes& routes, Options options);
  sablekit::base::Result<void> listen();
  void receive(const std::string& topic, const std::string& message_json);
  bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) const;

  FakeServer& server_;
  PairingRoutes& routes_;
  const Options options_;
  std::string topic_;
  std::string agent_token_;
  std::string agent_socket_token_;
  std::string peer_socket_token_;
  std::string publish_jwt_;
  sablekit::base::Json credentials_;

  sablekit::base::Context life_ = sablekit::base::Context::Background();
  std::function<void()> stop_;
  std::shared_ptr<sablekit::events::Conn> conn_;  // the peer's socket in kSocket mode

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Reply>> arrivals_;  // guarded by mu_; every arrival per id, in order
  std::function<void(const Reply&)> on_reply_;          // guarded by mu_

  std::jthread receiver_;  // last: joined before the fields above go away
};

}  // namespace qp_testing::fakeserver
