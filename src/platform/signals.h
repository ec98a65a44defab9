// The signals that ask the agent to stop (SIGINT, SIGTERM, SIGHUP): until the agent is ready to
// stop in order they end it at once, afterwards they are handed to the one thread that waits for
// them.
//
// They are blocked in every thread the agent starts and taken by a thread of their own: a blocked
// signal only waits to be taken, whatever a library does to its disposition. Libraries may also
// start threads of their own that block nothing (some before main runs), and the kernel hands a
// signal to such a thread; so the signals also get a handler that only passes the signal on to the
// taking thread. Scanner drivers reset dispositions to their defaults, so Reassert puts the handler
// back after each call into them. SIGPIPE is blocked too, so that a write to a closed socket or
// pipe fails with EPIPE whatever its disposition is. Children started through fork (here and in
// the libraries) get an open mask.
#pragma once

#include <memory>
#include <string>

#include "sablekit/base/error.h"

namespace quillpost::platform {

class ShutdownSignals {
 public:
  // Blocks the signals in the calling thread and takes them from now on. Call it first in main,
  // before any thread exists: threads inherit the mask of the thread that starts them, and one
  // started earlier could receive a stop signal itself. Until Arm, a stop signal ends the process
  // at once, as if it were not caught: a start that stalls (on a file, on a hand-over) stays
  // stoppable. A SIGHUP ignored at start (nohup) stays ignored. One object at a time; its
  // destructor gives the calling thread its former mask back.
  static sablekit::base::Result<ShutdownSignals> Catch();

  ShutdownSignals(ShutdownSignals&&) noexcept;
  ShutdownSignals& operator=(ShutdownSignals&&) = delete;
  ~ShutdownSignals();

  // From now until Wait returns, a stop signal is kept for Wait instead of ending the process.
  void Arm() const;
  // Puts the passing-on handler back for the signals taken, should a library have changed their
  // dispositions (a scanner driver resets them to the defaults). Does nothing without a catcher.
  static void Reassert();
  // Arms, waits until a stop signal arrives and returns its number. Afterwards the signals end the
  // process at once again, so that a stop that stalls can be cut short by a second one.
  int Wait() const;
  // Ends a Wait in progress (or the next one) as if no signal came: it returns 0. For a run that
  // ends for another reason (the user quit) while a thread still waits for a signal.
  void Release() const;

 private:
  struct Taker;
  explicit ShutdownSignals(std::unique_ptr<Taker> taker);
  std::unique_ptr<Taker> taker_;
};

// A signal's short name without "SIG" ("TERM", "INT"); "?" for a number that names none.
std::string SignalName(int sig);

}  // namespace quillpost::platform
