#include "testing/fakeserver/events.h"

#include <algorithm>
#include <deque>

#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

using sablekit::base::Json;
using sablekit::base::Marshal;

namespace {

// How often an idle event stream checks that its client is still there.
constexpr auto kStreamPoll = std::chrono::milliseconds(100);

// The token a socket presents: the subprotocol after "vtm", else the "token" query parameter.
std::string socketToken(const Request& upgrade) {
  auto protocols = SplitHeaderList(upgrade.Header("Sec-WebSocket-Protocol"));
  if (protocols.size() >= 2 && protocols[0] == "vtm") return protocols[1];
  return upgrade.QueryValue("token");
}

std::vector<std::string> topicList(const Json& value) {
  std::vector<std::string> topics;
  if (!value.is_array()) return topics;
  for (const auto& t : value) {
    if (t.is_string()) topics.push_back(t.get<std::string>());
  }
  return topics;
}

}  // namespace

struct EventService::StreamQueue {
  std::deque<std::string> events;  // guarded by EventService::mu_
};

EventService::EventService(FakeServer& server) : server_(server) {
  server.WebSocket(kSocketPath, SocketRoute{
                                    .subprotocol = "vtm",
                                    .on_open = [this](Socket& s) { onOpen(s); },
                                    .on_message = [this](Socket& s, const std::string& m) { onMessage(s, m); },
                                    .on_close = [this](Socket& s) { onClose(s); },
                                });

  server.Route("POST", kPublishPath, [this](const Request& request, const Params&) {
    auto body = sablekit::base::ParseJson(request.body);
    const Json* topic = body ? sablekit::base::Member(*body, "topic") : nullptr;
    if (!topic || !topic->is_string() || !body->contains("message")) {
      return JsonResponse({{"message", "publish needs {\"topic\": text, \"message\": value}"}}, 400);
    }
    std::lock_guard lock(mu_);
    if (!publish_tokens_.empty() && !publish_tokens_.contains(request.Header("Authorization"))) {
      return JsonResponse({{"message", "unauthorized"}}, 401);
    }
    if (forbidden_.contains(topic->get<std::string>())) return JsonResponse({{"message", "forbidden"}}, 403);
    int delivered = deliverLocked(topic->get<std::string>(), (*body)["message"], "http");
    return JsonResponse({{"delivered", delivered}});
  });

  server.Route("GET", kStreamPath, [this](const Request& request, const Params&) {
    std::string topic = request.QueryValue("topic");
    if (topic.empty()) return JsonResponse({{"message", "topic required"}}, 400);
    Response out{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, ""};
    if (request.method == "HEAD") return out;
    auto queue = std::make_shared<StreamQueue>();
    {
      std::lock_guard lock(mu_);
      stream_subs_[topic].push_back(queue);
      changed_.notify_all();
    }
    out.stream = [this, queue, topic](StreamWriter& writer) {
      std::unique_lock lock(mu_);
      for (;;) {
        changed_.wait_for(lock, kStreamPoll, [&] { return stopped_ || !queue->events.empty(); });
        if (stopped_) break;
        std::deque<std::string> events;
        events.swap(queue->events);
        lock.unlock();
        bool open = events.empty() ? writer.Write("") : true;
        for (const auto& e : events) {
          if (!(open = writer.Write(e))) break;
        }
        lock.lock();
        if (!open) break;
      }
      auto& list = stream_subs_[topic];
      std::erase(list, queue);
      changed_.notify_all();
    };
    return out;
  });
}

EventService::~EventService() { Stop(); }

void EventService::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

int EventService::Publish(const std::string& topic, const Json& message) {
  std::lock_guard lock(mu_);
  return deliverLocked(topic, message, "test");
}

void EventService::Listen(const std::string& topic) {
  std::lock_guard lock(mu_);
  ++listeners_[topic];
  changed_.notify_all();
}

std::vector<EventService::Publication> EventService::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::vector<EventService::Publication> EventService::Published(const std::string& topic) const {
  std::lock_guard lock(mu_);
  std::vector<Publication> out;
  for (const auto& p : published_) {
    if (p.topic == topic) out.push_back(p);
  }
  return out;
}

bool EventService::WaitForPublished(const std::string& topic, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(published_.begin(), published_.end(),
                                                  [&](const Publication& p) { return p.topic == topic; })) >= n;
  });
}

int EventService::Subscribers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return subscribersLocked(topic);
}

bool EventService::WaitForSubscribers(const std::string& topic, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return subscribersLocked(topic) >= n; });
}

void EventService::SetSocketTokens(std::set<std::string> tokens) {
  std::lock_guard lock(mu_);
  socket_tokens_ = std::move(tokens);
}

void EventService::SetPublishTokens(std::set<std::string> tokens) {
  std::lock_guard lock(mu_);
  publish_tokens_ = std::move(tokens);
}

void EventService::Forbid(const std::string& topic) {
  std::lock_guard lock(mu_);
  forbidden_.insert(topic);
}

int EventService::subscribersLocked(const std::string& topic) const {
  int n = 0;
  if (auto it = socket_subs_.find(topic); it != socket_subs_.end()) n += static_cast<int>(it->second.size());
  if (auto it = stream_subs_.find(topic); it != stream_subs_.end()) n += static_cast<int>(it->second.size());
  if (auto it = listeners_.find(topic); it != listeners_.end()) n += it->second;
  return n;
}

int EventService::deliverLocked(const std::string& topic, const Json& message, const std::string& via) {
  std::string frame = Marshal(Json{{"message", message}, {"topic", topic}});
  int delivered = 0;
  if (auto it = socket_subs_.find(topic); it != socket_subs_.end()) {
    for (Socket* s : it->second) delivered += s->Send(frame) ? 1 : 0;
  }
  if (auto it = stream_subs_.find(topic); it != stream_subs_.end()) {
    for (auto& q : it->second) {
      q->events.push_back("data: " + frame + "\n\n");
      ++delivered;
    }
  }
  if (auto it = listeners_.find(topic); it != listeners_.end()) delivered += it->second;
  published_.push_back(Publication{topic, message, via, delivered});
  changed_.notify_all();
  return delivered;
}

void EventService::onOpen(Socket& socket) {
  std::lock_guard lock(mu_);
  if (!socket_tokens_.empty() && !socket_tokens_.contains(socketToken(socket.Upgrade()))) {
    // The service's sign that the socket token is not (or no longer) valid.
    socket.Close(4401, "invalid token");
  }
}

void EventService::HoldAcks() {
  std::lock_guard lock(mu_);
  hold_acks_ = true;
}

void EventService::ReleaseAcks() {
  std::lock_guard lock(mu_);
  hold_acks_ = false;
  // A socket that closed meanwhile was taken out of the list by onClose, so every pointer left is live.
  for (auto& [socket, ack] : held_acks_) socket->Send(std::move(ack));
  held_acks_.clear();
}

std::size_t EventService::HeldAcks() const {
  std::lock_guard lock(mu_);
  return held_acks_.size();
}

void EventService::MutePongs(bool muted) {
  std::lock_guard lock(mu_);
  mute_pongs_ = muted;
}

std::vector<std::shared_ptr<Socket>> EventService::EventSockets() const {
  std::vector<std::shared_ptr<Socket>> out;
  for (auto& s : server_.Sockets()) {
    if (s->Upgrade().path == kSocketPath) out.push_back(s);
  }
  return out;
}

void EventService::DropSockets() {
  for (auto& s : EventSockets()) {
    if (s->Open()) s->Drop();
  }
}

void EventService::CloseSockets(int code, const std::string& reason) {
  for (auto& s : EventSockets()) {
    if (s->Open()) s->Close(code, reason);
  }
}

void EventService::RefuseSockets(int n, int status) {
  server_.Script("GET", kSocketPath, Fault{.status = status, .body = "refused", .times = n});
}

void EventService::sendAck(Socket& socket, std::string ack) {
  {
    std::lock_guard lock(mu_);
    if (hold_acks_) {
      held_acks_.emplace_back(&socket, std::move(ack));
      return;
    }
  }
  socket.Send(std::move(ack));
}

void EventService::onMessage(Socket& socket, const std::string& text) {
  if (text == "ping") {
    bool muted;
    {
      std::lock_guard lock(mu_);
      muted = mute_pongs_;
    }
    if (!muted) socket.Send("pong");
    return;
  }
  auto frame = sablekit::base::ParseJson(text);
  if (!frame || !frame->is_object() || !frame->contains("id")) return;
  Json ack{{"id", (*frame)["id"]}, {"ok", true}, {"error", ""}, {"delivered", 0}};
  auto refuse = [&](const std::string& error) {
    ack["ok"] = false;
    ack["error"] = error;
  };
  {
    std::lock_guard lock(mu_);
    if (const Json* sub = sablekit::base::Member(*frame, "sub")) {
      auto topics = topicList(*sub);
      if (!sub->is_array() || topics.size() != sub->size()) {
        refuse("bad request");
      } else if (std::any_of(topics.begin(), topics.end(), [&](const auto& t) { return forbidden_.contains(t); })) {
        refuse("forbidden");
      } else {
        for (const auto& t : topics) {
          auto& list = socket_subs_[t];
          if (std::find(list.begin(), list.end(), &socket) == list.end()) list.push_back(&socket);
        }
        changed_.notify_all();
      }
    } else if (const Json* unsub = sablekit::base::Member(*frame, "unsub")) {
      for (const auto& t : topicList(*unsub)) std::erase(socket_subs_[t], &socket);
      changed_.notify_all();
    } else if (const Json* pub = sablekit::base::Member(*frame, "pub")) {
      const Json* topic = sablekit::base::Member(*pub, "topic");
      if (!topic || !topic->is_string() || !pub->contains("message")) {
        refuse("bad request");
      } else if (forbidden_.contains(topic->get<std::string>())) {
        refuse("forbidden");
      } else {
        ack["delivered"] = deliverLocked(topic->get<std::string>(), (*pub)["message"], "socket");
      }
    } else {
      refuse("bad request");
    }
  }
  sendAck(socket, Marshal(ack));
}

void EventService::onClose(Socket& socket) {
  std::lock_guard lock(mu_);
  for (auto& [topic, list] : socket_subs_) std::erase(list, &socket);
  std::erase_if(held_acks_, [&](const auto& held) { return held.first == &socket; });
  changed_.notify_all();
}

}  // namespace qp_testing::fakeserver
