// One agent per user: the first launch holds a lock and listens on a socket beside it; a second
// launch hands its arguments (pairing links) to the first over that socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// Acquire's error when another process holds the lock.
const sablekit::base::Error& ErrAlreadyRunning();

class SingleInstance {
 public:
  using Hook = std::function<void(std::vector<std::string> args)>;

  // Takes the lock "instance.lock" in `dir` (created 0700) and listens on "instance.sock" beside
  // it. A second launch that connects before Serve runs waits in the socket's backlog.
  static sablekit::base::Result<std::unique_ptr<SingleInstance>> Acquire(const std::filesystem::path& dir);

  // The second launch's side: sends `args` to the process that holds the lock in `dir` and waits,
  // at most `limit`, until it confirmed that it received them.
  static sablekit::base::Result<void> HandOver(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Receives second launches' arguments on a thread of its own and calls `hook` there with each
  // launch's list. Only processes of the same user are heard; malformed messages are dropped.
  void Serve(Hook hook);
  // Stops receiving, removes the socket and releases the lock. The destructor does it too.
  void Close();

 private:
  SingleInstance(std::filesystem::path socketPath, int lockFd, int listenFd, int wakeFd);
  void serveLoop(const std::stop_token& stop, const Hook& hook);
  void serveOne(int conn, const Hook& hook);

  std::filesystem::path socketPath_;
  int lockFd_;
  int listenFd_;
  int wakeFd_;  // an eventfd that Close signals to end the serving thread's wait
  std::jthread thread_;
};

}  // namespace quillpost::platform
