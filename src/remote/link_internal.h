// One pairing's live side: its task, transports, replies and requests. Private to the remote
// links; its mutable fields are guarded by the owning manager's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/events/conn.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/sse/publisher.h"
#include "sablekit/sse/replier.h"
#include "src/remote/remote.h"

namespace quillpost::remote {

namespace events = sablekit::events;
namespace protocol = sablekit::protocol;
namespace sse = sablekit::sse;

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Remote& r, pairing::Client client, pairing::Credentials creds, std::string code, Record rec,
       remote::Status status);
  // Joins every task; Cancel must have been called.
  ~Link();

  void Start();
  void Cancel() { cancel_(); }
  // Waits for the link task and every task it started. Never from one of those tasks.
  void Join();
  // True once every task of the link has ended.
  bool Done() const { return running_.load() == 0; }

  // Sends a value to the peer as an event.
  void event(const base::Json& value);
  std::string helloData();

  const Record rec;
  const pairing::Client client;
  const std::string code;

  // All guarded by r_.mu_.
  pairing::Credentials creds;
  remote::Status status;
  std::shared_ptr<events::Conn> conn;
  std::map<std::string, std::shared_ptr<sse::Replier>> active;
  // Finals to requests resumed after a restart, each kept until it retires or the link ends.
  std::vector<std::shared_ptr<sse::Replier>> lost;
  bool wasUp = false;
  base::WallTime downSince{};
  // Ends the running event stream so that it reconnects to the current events URL; empty while
  // no stream runs.
  std::function<void()> restream;

 private:
  void run();
  base::Result<void> renew(const base::Context& ctx);
  // Renews every kRefreshEvery from `from` (the transport's start) until ctx ends.
  void keepFresh(const base::Context& ctx, base::MonoTime from);
  void runSocket(const base::Context& ctx);
  void runSSE(const base::Context& ctx);
  void setStatus(const base::Context& ctx, std::string_view state, const std::string& error);
  void hello();
  void send(const std::string& id, const std::string& kind, const std::string& data);
  std::string requestTopic() const;
  std::string expiredMessage() const;
  bool browser() const { return rec.Kind == kBrowser; }
  int dataPort() const;

  void dispatch(const base::Context& ctx, const std::string& topic, const std::string& message);
  std::shared_ptr<sse::Replier> replier(const protocol::Request& request, std::int64_t first,
                                        const std::shared_ptr<events::Conn>& socket);
  void handle(const base::Context& ctx, const protocol::Request& request, const std::shared_ptr<sse::Replier>& stream);
  // After kRetireAfter the link forgets the replier (as the active one of `id`, or when `id` is
  // empty as a lost request's) and retires it; the timer keeps neither alive.
  void retireLater(const std::shared_ptr<sse::Replier>& stream, const std::string& id);
  base::Result<std::string> execute(const base::Context& ctx, const protocol::Request& request, sse::Replier& stream);
  base::Result<std::vector<agent::ImageResult>> startScan(const base::Context& ctx, const protocol::Request& request,
                                                          sse::Replier& stream);
  bool page(sse::Replier& stream, const agent::ImageResult& result);
  agent::ImageResult pageResult(const agent::Page& page, const agent::ScanOptions& opts);
  base::Result<std::string> openWeb(const protocol::Request& request);

  // Runs fn in a task of the link's own, joined by Join.
  void go(std::function<void()> fn);

  Remote& r_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::atomic<std::int64_t> events_{0};
  std::atomic<std::int64_t> pages_{0};
  std::atomic<int> running_{0};
  // Set when a renewal moved the request topic and ended the event stream for it: the link then
  // reconnects at once, with the credentials it just got.
  std::atomic<bool> restreamed_{false};
  sse::PublisherSet publishers_;

  std::mutex tasks_mu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> tasks_;  // guarded by tasks_mu_
  std::jthread task_;
};

}  // namespace quillpost::remote
