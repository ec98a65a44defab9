// One agent per data folder: the first launch holds an exclusive lock and listens on a socket; a
// second launch hands its arguments (pairing links) to the first over that socket and ends.
//
// The lock alone decides who runs. The hand-over is a three-step exchange so that both sides
// agree on its outcome: the second launch sends its arguments, the first answers "accepted" (or
// "refused" and why), and the second confirms that it got the answer. Only confirmed arguments
// are acted on, and the second launch reports success only once it has confirmed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// Acquire's error when another process holds the lock.
const sablekit::base::Error& ErrAlreadyRunning();

class SingleInstance {
 public:
  // A second launch's arguments, once it confirmed the hand-over.
  using Hook = std::function<void(std::vector<std::string> args)>;
  // A hand-over that was not acted on, and why (too large, malformed, busy, given up, ...).
  using RefusedHook = std::function<void(const sablekit::base::Error& why)>;

  // Most second launches served at once; more are refused as busy.
  static constexpr int kMaxServing = 8;
  // The largest message (the arguments as a JSON list) that is accepted.
  static constexpr std::size_t kMaxMessage = 64 * 1024;

  // Takes the exclusive lock "instance.lock" in `dir` (created 0700). The error is
  // ErrAlreadyRunning when another process holds it; any other error means that this process
  // cannot know whether it is the only one, and must not run as if it were. Holding the lock, it
  // listens on the hand-over socket (see SocketPath); when that cannot be done the lock is still
  // held and HandOverError says why. A second launch that connects before Serve runs waits.
  static sablekit::base::Result<std::unique_ptr<SingleInstance>> Acquire(const std::filesystem::path& dir);

  // Where the hand-over socket for `dir` is: "instance.sock" in it, or, when that path is too long
  // for a socket address, a name derived from `dir` in the private folder "quillpost-<uid>" under
  // $TMPDIR (when absolute) or /tmp.
  static sablekit::base::Result<std::filesystem::path> SocketPath(const std::filesystem::path& dir);

  // The second launch's side: sends `args` to the process that holds the lock in `dir` and waits,
  // at most `limit`, for its answer. Succeeds only once the arguments were accepted and the
  // acceptance confirmed; a refusal is an error that carries the running agent's reason.
  static sablekit::base::Result<void> HandOver(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Why second launches cannot be heard (no hand-over socket); nullopt when they can.
  const std::optional<sablekit::base::Error>& HandOverError() const { return handOverError_; }

  // Serves second launches, up to kMaxServing at once, each on a thread of its own; `accepted` and
  // `refused` are called on those threads, possibly at the same time. Only processes of the same
  // user are heard. Does nothing without a hand-over socket.
  void Serve(Hook accepted, RefusedHook refused);
  // Stops receiving, removes the socket and releases the lock. A hand-over that was already
  // accepted is waited for (a few seconds at most), so that a confirmed one is never dropped.
  // The destructor does it too.
  void Close();

 private:
  struct Hooks {
    Hook accepted;
    RefusedHook refused;
  };
  explicit SingleInstance(int lockFd) : lockFd_(lockFd) {}
  sablekit::base::Result<void> listen(const std::filesystem::path& dir);
  void serveLoop(const std::stop_token& stop, const Hooks& hooks);
  void serveOne(int conn, const Hooks& hooks);

  int lockFd_;
  std::filesystem::path socketPath_;  // empty without a hand-over socket
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that Close signals to end the serving threads' waits
  std::optional<sablekit::base::Error> handOverError_;
  std::jthread thread_;
};

}  // namespace quillpost::platform
