#include "src/agent/page_processor.h"

namespace quillpost::agent {

std::size_t DefaultWorkers(unsigned processors) { return processors > 2 ? processors - 1 : 1; }

PageProcessor::PageProcessor(std::size_t workers, ProcessFunc process, DeliverFunc deliver, std::size_t window)
    : process_(std::move(process)),
      deliver_(std::move(deliver)),
      window_(window > 0 ? window : 2 * (workers > 0 ? workers : 1)),
      workers_(workers) {}

PageProcessor::~PageProcessor() { workers_.Wait(); }

void PageProcessor::enter(int index) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return held_.size() < window_; });
  held_.insert(index);
}

void PageProcessor::Submit(int index, std::string data, bool autoCrop) {
  enter(index);
  // Pages run to the end once submitted: analysis ends promptly by itself, and a cancelled scan
  // still delivers what it scanned.
  auto submitted =
      workers_.Submit(base::Context::Background(), [this, index, data = std::move(data), autoCrop]() mutable {
        done(index, process_(index, std::move(data), autoCrop));
      });
  if (!submitted) done(index, Outcome{std::nullopt, submitted.error()});
}

void PageProcessor::Complete(int index, Outcome outcome) {
  enter(index);
  done(index, std::move(outcome));
}

void PageProcessor::done(int index, Outcome outcome) {
  std::unique_lock lock(mu_);
  pending_.insert_or_assign(index, std::move(outcome));
  deliverReady(lock);
}

// One thread at a time delivers, without mu_ held, so the producer can go on submitting while a
// slow consumer works; the others leave their outcomes for it.
void PageProcessor::deliverReady(std::unique_lock<std::mutex>& lock) {
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty() && !held_.empty() && pending_.begin()->first == *held_.begin()) {
    auto node = pending_.extract(pending_.begin());
    lock.unlock();
    Outcome& o = node.mapped();
    if (!o.err && o.page) {
      ImageResult r = o.page->Result;
      r.Content.clear();
      results_.push_back(std::move(r));
    }
    deliver_(node.key(), o);
    lock.lock();
    held_.erase(node.key());
    room_.notify_all();
  }
  delivering_ = false;
}

std::vector<ImageResult> PageProcessor::Finish() {
  workers_.Wait();
  std::unique_lock lock(mu_);
  // Every page is done. Anything still waiting (only pages completed out of index order can be)
  // goes out now, in index order.
  held_.clear();
  for (const auto& entry : pending_) held_.insert(entry.first);
  deliverReady(lock);
  return results_;
}

}  // namespace quillpost::agent
