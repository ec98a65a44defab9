// The signed-in user's durable upload queue as the agent and its users see it, and the factory
// that opens the real one. An interface so that the agent's sign-in can be tested without disk
// queues and the real queue plugs in through a small adapter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"

namespace quillpost::agent {

namespace base = sablekit::base;

class Queue {
 public:
  virtual ~Queue() = default;
  // Copies a local file into the queue; the job identifier once it is on disk for good.
  virtual base::Result<std::string> Enqueue(const base::Context& ctx, const sablekit::uploads::Request& request) = 0;
  // Queues bytes held in memory; same promise as Enqueue.
  virtual base::Result<std::string> EnqueueData(const base::Context& ctx, const sablekit::uploads::Data& data) = 0;
  // Opens a payload to be written as it arrives, then queued by EnqueueStaged (see
  // sablekit::uploads::Staged).
  virtual base::Result<std::unique_ptr<sablekit::uploads::Staged>> Stage(const base::Context& ctx) = 0;
  // Queues a staged payload with the record fields of `data` (its Bytes unused); same promise as
  // Enqueue.
  virtual base::Result<std::string> EnqueueStaged(const base::Context& ctx,
                                                  std::unique_ptr<sablekit::uploads::Staged> staged,
                                                  const sablekit::uploads::Data& data) = 0;
  // Whether a payload of so many bytes leaves the queue's disk its reserve (see
  // sablekit::uploads::Queue::Room); a queue without a reserve has room for anything.
  virtual base::Result<void> Room(std::uint64_t) const { return {}; }
  // The worker: sends the jobs until ctx ends.
  virtual void Run(const base::Context& ctx) = 0;
  // Called once per finished or rejected job, on the worker's thread. Set before Run.
  virtual void SetOnDone(std::function<void(const sablekit::uploads::Done&)> fn) = 0;
};

// Opens the queue of (session, user id) below root.
using QueueOpener = std::function<base::Result<std::shared_ptr<Queue>>(
    const std::filesystem::path& root, const sablekit::session::Session& session, std::int64_t user)>;

// The durable queue of sablekit::uploads (on what `options` give: tests use their own file system).
base::Result<std::shared_ptr<Queue>> OpenUploadsQueue(const std::filesystem::path& root,
                                                      const sablekit::session::Session& session, std::int64_t user,
                                                      sablekit::uploads::Options options = {});

}  // namespace quillpost::agent
