// The signals that ask the agent to stop (SIGINT, SIGTERM): until the agent is ready to stop in
// order they end it at once, afterwards they are handed to the one thread that waits for them.
#pragma once

#include <string>

#include "sablekit/base/error.h"

namespace quillpost::platform {

class ShutdownSignals {
 public:
  // Catches SIGINT and SIGTERM for the whole process. Until Arm, either one ends the process at
  // once, as if it were not caught: a start that stalls (on a file, on a hand-over) stays
  // stoppable. One object at a time; its destructor restores the default handling.
  static sablekit::base::Result<ShutdownSignals> Catch();

  ShutdownSignals(ShutdownSignals&& o) noexcept : readFd_(o.readFd_), writeFd_(o.writeFd_) {
    o.readFd_ = o.writeFd_ = -1;
  }
  ShutdownSignals& operator=(ShutdownSignals&&) = delete;
  ~ShutdownSignals();

  // From now until Wait returns, a stop signal is kept for Wait instead of ending the process.
  void Arm() const;
  // Arms, waits until a stop signal arrives and returns its number. Afterwards the signals end the
  // process at once again, so that a stop that stalls can be cut short by a second one.
  int Wait() const;
  // Ends a Wait in progress (or the next one) as if no signal came: it returns 0. For a run that
  // ends for another reason (the user quit) while a thread still waits for a signal.
  void Release() const;

 private:
  ShutdownSignals(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

// A signal's short name without "SIG" ("TERM", "INT"); "?" for a number that names none.
std::string SignalName(int sig);

}  // namespace quillpost::platform
