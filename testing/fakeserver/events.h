// The fake server's event service: topics that clients subscribe to, and publishes that reach
// every subscriber of their topic. Clients reach it three ways:
//
// - The events WebSocket at kSocketPath (every frame a text frame):
//     client: {"id": n, "sub": [topics]}                      subscribe
//             {"id": n, "unsub": [topics]}                    unsubscribe
//             {"id": n, "pub": {"topic": t, "message": m}}    publish m (any JSON value)
//             ping                                            (the bare word) keep-alive
//     server: {"id": n, "ok": bool, "error": text, "delivered": count}   answer to request n;
//                 "delivered" is the number of subscribers a publish reached (0 for the others),
//                 "error" is "forbidden" for a topic made so with Forbid, "" on success
//             {"message": m, "topic": t}                      a publish on a subscribed topic
//             pong                                            answer to ping
//   The upgrade may offer the subprotocols "vtm" and the socket token ("vtm, <token>"); the
//   server chooses "vtm". The token may also come as the "token" query parameter. When socket
//   tokens are set, a socket with another token (or none) is closed with code 4401 at once.
//   A frame that is not a JSON object is ignored; one with an id but no known request is
//   answered with ok false and the error "bad request".
//   Fault knobs for the socket: HoldAcks/ReleaseAcks (acknowledgements late or never),
//   MutePongs (a server gone silent), DropSockets (the connection lost mid-stream, no close
//   frame), CloseSockets (a close frame with a code, such as 4401), RefuseSockets (the upgrade
//   answered with an error status) and SetSocketTokens (every new socket closed with 4401).
// - Publish POSTs to kPublishPath: the body {"topic": t, "message": m}; the answer is
//   {"delivered": count}. When publish tokens are set, the "Authorization" header must be one
//   of them (401 otherwise). A bad body gets 400, a forbidden topic 403.
// - Event streams at kStreamPath?topic=<t> (GET, text/event-stream): every publish on t comes
//   as one event "data: {"message": m, "topic": t}" followed by an empty line.
//
// Messages travel as JSON values: they are re-encoded on the way (compact, keys sorted).
// A publish also reaches the publishing socket when it subscribed to the topic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sablekit/base/json.h"

namespace qp_testing::fakeserver {

class FakeServer;
class Socket;

class EventService {
 public:
  static constexpr const char* kSocketPath = "/events";
  static constexpr const char* kPublishPath = "/events/publish";
  static constexpr const char* kStreamPath = "/events/stream";

  struct Publication {
    std::string topic;
    sablekit::base::Json message;
    std::string via;  // "socket", "http" or "test"
    int delivered = 0;
  };

  // Installs the service's routes on the server.
  explicit EventService(FakeServer& server);
  ~EventService();
  EventService(const EventService&) = delete;
  EventService& operator=(const EventService&) = delete;

  // Publishes as a paired peer would; returns how many subscribers it reached.
  int Publish(const std::string& topic, const sablekit::base::Json& message);
  // Makes the test one more subscriber of topic: every publish on it counts it as delivered
  // (the messages are in Published).
  void Listen(const std::string& topic);

  // Every publish so far (over sockets, POSTs and Publish), oldest first.
  std::vector<Publication> Published() const;
  std::vector<Publication> Published(const std::string& topic) const;
  // Blocks (in real time, up to `limit`) until at least n publishes on topic were made.
  bool WaitForPublished(const std::string& topic, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Subscribers of topic right now: sockets, event streams and test listeners.
  int Subscribers(const std::string& topic) const;
  bool WaitForSubscribers(const std::string& topic, int n,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Socket tokens accepted from now on; none (the start) accepts any socket.
  void SetSocketTokens(std::set<std::string> tokens);
  // "Authorization" values the publish route accepts; none (the start) accepts any.
  void SetPublishTokens(std::set<std::string> tokens);
  // Subscribing to and publishing on topic are refused with the error "forbidden".
  void Forbid(const std::string& topic);

  // While held, acknowledgements are kept back (in order) instead of sent; ReleaseAcks sends the
  // kept ones to the sockets still open and stops holding.
  void HoldAcks();
  void ReleaseAcks();
  // Acknowledgements kept back so far.
  std::size_t HeldAcks() const;
  // While muted, "ping" gets no "pong" (the frame still arrives).
  void MutePongs(bool muted);
  // Ends every open events socket at once without a close frame, as a lost connection would.
  void DropSockets();
  // Sends a close frame with this code to every open events socket and ends them.
  void CloseSockets(int code, const std::string& reason = "");
  // The next n upgrades of the events socket are answered with this status instead.
  void RefuseSockets(int n, int status = 503);
  // The events sockets accepted so far, oldest first (closed ones included).
  std::vector<std::shared_ptr<Socket>> EventSockets() const;

  // Ends every event stream; the server calls it before it stops.
  void Stop();

 private:
  struct StreamQueue;
  void onOpen(Socket& socket);
  void onMessage(Socket& socket, const std::string& text);
  void onClose(Socket& socket);
  int deliverLocked(const std::string& topic, const sablekit::base::Json& message, const std::string& via);
  int subscribersLocked(const std::string& topic) const;

  void sendAck(Socket& socket, std::string ack);

  FakeServer& server_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Socket*>> socket_subs_;                       // guarded by mu_
  std::map<std::string, std::vector<std::shared_ptr<StreamQueue>>> stream_subs_;  // guarded by mu_
  std::map<std::string, int> listeners_;                                          // guarded by mu_
  std::vector<Publication> published_;                                            // guarded by mu_
  std::set<std::string> socket_tokens_;                                           // guarded by mu_
  std::set<std::string> publish_tokens_;                                          // guarded by mu_
  std::set<std::string> forbidden_;                                               // guarded by mu_
  bool stopped_ = false;                                                          // guarded by mu_
  bool hold_acks_ = false;                                                        // guarded by mu_
  bool mute_pongs_ = false;                                                       // guarded by mu_
  std::vector<std::pair<Socket*, std::string>> held_acks_;                        // guarded by mu_
};

}  // namespace qp_testing::fakeserver
