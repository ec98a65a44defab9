// One-off publishing: the messages of one message id posted to the service's publish address in
// order, from a task of the publisher's own, without the caller ever waiting for the network. A
// publisher stops for good at its first failure, and an address that failed is skipped by new
// publishers for a minute, so that a dead relay does not pile up posts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/session/http_client.h"
#include "sablekit/sse/replier.h"

namespace sablekit::sse {

// Publish addresses that failed recently, and until when each is skipped. The process has one
// (FailedURLs::Process()); tests make their own.
class FailedURLs {
 public:
  static FailedURLs& Process();

  // Marks url as skipped until `until` (monotonic time of the publishers' clock).
  void Mark(const std::string& url, base::MonoTime until);
  // True while url is skipped; an entry whose time has passed is removed.
  bool Skipped(const std::string& url, base::MonoTime now);

 private:
  std::mutex mu_;
  std::map<std::string, base::MonoTime> until_;  // guarded by mu_
};

inline constexpr std::size_t kPublisherQueue = 1024;
inline constexpr base::Duration kFailedURLSilence = std::chrono::seconds(60);

struct PublisherOptions {
  // Ends the posts: a post in flight is cut short and the rest are skipped.
  base::Context ctx = base::Context::Background();
  std::size_t max_inline = kDefaultMaxInline;
  base::Clock* clock = nullptr;    // the real clock when null
  debuglog::Ring* ring = nullptr;  // the process's ring when null
  FailedURLs* failed = nullptr;    // FailedURLs::Process() when null
  session::HTTPClientOptions http;
};

class Publisher;

// A publisher for the request's id and publish info; null when the publish info is missing or
// incomplete, or its URL failed within the last minute.
std::unique_ptr<Publisher> New(const protocol::Request& request, PublisherOptions options = {});

class Publisher {
 public:
  // Closes the publisher and waits for its task, which sends what is queued first (each post
  // limited to 3 s, all cut short when options.ctx ends). A caller that must not wait hands the
  // publisher to a PublisherSet.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues a message of this kind and data, naming no file.
  void Kind(std::string_view kind, std::string_view data) { Post(kind, "", data); }
  // Queues one message; dropped once the publisher failed or closed. A full queue fails it.
  void Post(std::string_view kind, std::string_view file, std::string_view data);
  // No more messages; those queued are still sent. Later calls do nothing.
  void Close();
  bool Failed() const;
  // Blocks until the task ended (after Close) or `limit` of real time passed; true when it ended.
  bool WaitDone(std::chrono::milliseconds limit) const;
  // True once the task ended.
  bool Done() const;

 private:
  struct Private {};

 public:
  Publisher(Private, std::string id, protocol::PublishInfo pub, PublisherOptions options);

 private:
  friend std::unique_ptr<Publisher> New(const protocol::Request&, PublisherOptions);
  void run();
  base::Result<void> send(const std::string& body);
  void failLocked(const std::string& reason);

  const std::string id_;
  const protocol::PublishInfo pub_;
  const PublisherOptions options_;
  base::Clock& clock_;
  debuglog::Ring& ring_;
  FailedURLs& failed_urls_;

  mutable std::mutex mu_;
  mutable std::condition_variable cond_;
  std::int64_t seq_ = 0;           // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::deque<std::string> queue_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_; the task has ended

  std::jthread task_;  // last: joined before the fields above go away
};

// Owns closed publishers until their posts are done, so that no caller waits for the network and
// no publisher's task outlives its owner: destroying the set ends every post in flight and joins
// every task.
class PublisherSet {
 public:
  PublisherSet();
  ~PublisherSet();
  PublisherSet(const PublisherSet&) = delete;
  PublisherSet& operator=(const PublisherSet&) = delete;

  // The context to give publishers (PublisherOptions::ctx); it ends with the set.
  base::Context Context() const { return ctx_; }
  // Takes a publisher (closing it) and drops the ones whose tasks have ended.
  void Adopt(std::unique_ptr<Publisher> publisher);
  // Publishers still held.
  std::size_t Size() const;

 private:
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Publisher>> held_;  // guarded by mu_
};

}  // namespace sablekit::sse
