// Waiting for the signals that ask the agent to stop (SIGINT, SIGTERM), without signal handlers.
#pragma once

#include "sablekit/base/error.h"

namespace quillpost::platform {

class ShutdownSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
  // opens a descriptor that receives them instead. Call it before any other thread exists.
  static sablekit::base::Result<ShutdownSignals> Block();

  ShutdownSignals(ShutdownSignals&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ShutdownSignals& operator=(ShutdownSignals&&) = delete;
  ~ShutdownSignals();

  // Waits until one of the signals arrives; returns its number.
  int Wait() const;

 private:
  explicit ShutdownSignals(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quillpost::platform
