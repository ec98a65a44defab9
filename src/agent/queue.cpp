/*
 * Adapts a sablekit::uploads::Queue to the agent's Queue interface. Each override passes its
 * arguments straight to the owned queue and returns its answer unchanged. OpenUploadsQueue opens
 * that queue and wraps it in the adapter behind a shared pointer.
 */
#include "src/agent/queue.h"

namespace quillpost::agent {

namespace uploads = sablekit::uploads;

namespace {

// Holds the only owner of the uploads queue, so the queue lives exactly as long as this adapter
// and every shared pointer to it.
class UploadsQueue final : public Queue {
 public:
  explicit UploadsQueue(std::unique_ptr<uploads::Queue> q) : q_(std::move(q)) {}
  base::Result<std::string> Enqueue(const base::Context& ctx, const uploads::Request& request) override {
    return q_->Enqueue(ctx, request);
  }
  base::Result<std::string> EnqueueData(const base::Context& ctx, const uploads::Data& data) override {
    return q_->EnqueueData(ctx, data);
  }
  base::Result<std::unique_ptr<uploads::Staged>> Stage(const base::Context& ctx) override { return q_->Stage(ctx); }
  base::Result<std::string> EnqueueStaged(const base::Context& ctx, std::unique_ptr<uploads::Staged> staged,
                                          const uploads::Data& data) override {
    return q_->EnqueueStaged(ctx, std::move(staged), data);
  }
  // Replaces the interface's default, which reports room for any size, with the real queue's check
  // against its disk reserve.
  base::Result<void> Room(std::uint64_t bytes) const override { return q_->Room(bytes); }
  void Run(const base::Context& ctx) override { q_->Run(ctx); }
  // Assigns the queue's OnDone member directly, so a callback set after Run has started is not
  // synchronised with the worker thread.
  void SetOnDone(std::function<void(const uploads::Done&)> fn) override { q_->OnDone = std::move(fn); }

 private:
  std::unique_ptr<uploads::Queue> q_;
};

}  // namespace

base::Result<std::shared_ptr<Queue>> OpenUploadsQueue(const std::filesystem::path& root,
                                                      const sablekit::session::Session& session, std::int64_t user,
                                                      uploads::Options options) {
  auto q = uploads::Queue::New(root, session, user, std::move(options));
  // An open failure is returned as is, and no adapter is built.
  if (!q) return base::Fail(q.error());
  return std::shared_ptr<Queue>(std::make_shared<UploadsQueue>(std::move(*q)));
}

}  // namespace quillpost::agent
