// The worker pool and reorder buffer of one scan: pages are analysed on at most `workers` threads
// at once and handed to the consumer strictly in page order, each as soon as every earlier page
// is done. The buffer is bounded: while `window` pages are in analysis or waiting for an earlier
// one, Submit waits, so a slow page holds the scanner back instead of letting later pages pile up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/workers.h"
#include "src/agent/types.h"

namespace quillpost::agent {

// What became of one page: a page, a blank page (neither), or an error.
struct Outcome {
  std::optional<Page> page;
  std::optional<base::Error> err;
};

class PageProcessor {
 public:
  using ProcessFunc = std::function<Outcome(int index, std::string data, bool autoCrop)>;
  using DeliverFunc = std::function<void(int index, Outcome&)>;

  // window 0 is taken as twice the worker count.
  PageProcessor(std::size_t workers, ProcessFunc process, DeliverFunc deliver, std::size_t window = 0);
  // Waits like Finish.
  ~PageProcessor();
  PageProcessor(const PageProcessor&) = delete;
  PageProcessor& operator=(const PageProcessor&) = delete;

  // Analyses the page on a worker, waiting first for room in the window and for a free worker.
  // Pages are submitted in ascending index order (as back ends deliver them): an index that was
  // skipped never comes, so it holds back no later page.
  void Submit(int index, std::string data, bool autoCrop);
  // Completes an index at once with this outcome, without a worker.
  void Complete(int index, Outcome outcome);

  // Waits for every page, delivers what is left in index order and returns the results of the
  // delivered pages (without inline content), in delivery order.
  std::vector<ImageResult> Finish();

  std::size_t Workers() const { return workers_.Capacity(); }

 private:
  void enter(int index);
  void done(int index, Outcome outcome);
  void deliverReady(std::unique_lock<std::mutex>& lock);

  const ProcessFunc process_;
  const DeliverFunc deliver_;
  const std::size_t window_;

  std::mutex mu_;
  std::condition_variable room_;
  std::set<int> held_;                // guarded by mu_; submitted, not yet delivered
  std::map<int, Outcome> pending_;    // guarded by mu_; finished, waiting for an earlier page
  bool delivering_ = false;           // guarded by mu_; a thread is running deliveries
  std::vector<ImageResult> results_;  // written by the delivering thread only; read by Finish under mu_
  base::Workers workers_;             // last: joined before the fields above go away
};

// Logical processors minus one, at least 1.
std::size_t DefaultWorkers(unsigned processors);

}  // namespace quillpost::agent
