// The signals that ask the agent to stop (SIGINT, SIGTERM, SIGHUP): from the very start of the
// process they are kept for the one thread that waits for them, and the agent stops in order.
//
// HoldStopSignals runs before any library's initialiser (the program puts it into its pre-init
// array): it blocks the signals in the first thread, so every thread started afterwards inherits
// the block and a signal only waits to be taken. Libraries may still start threads that block
// nothing (some before main runs) and drivers open their readers' masks; the kernel hands a signal
// to such a thread, so the signals also get a handler that only passes the signal on to the taking
// thread. The program's own sigaction and signal (which the drivers' calls reach, see
// src/scan/sane/CMakeLists.txt) keep that handler in place: while the signals are held, a library
// that sets a disposition of one of them changes nothing. SIGPIPE is blocked too, so that a write
// to a closed socket or pipe fails with EPIPE whatever its disposition is. Children started
// through fork (here and in the libraries) get an open mask and the libraries' dispositions.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// Blocks the stop signals in the calling thread and gives them the passing-on handler; a signal
// that a thread not blocking it receives before Catch is remembered for Catch. A SIGHUP ignored at
// start (nohup) stays ignored. The stop signals the starter program blocked before it ran this one
// count as open at the start. For the pre-init array: allocates nothing, and does nothing when the
// signals are held already.
void HoldStopSignals();

// Undoes HoldStopSignals without a catcher, for the start modes that are no agent: the calling
// thread's mask and the dispositions are those of the start again, and a stop signal that came
// meanwhile does what it would have done then.
void ReleaseStopSignals();

class ShutdownSignals {
 public:
  // Takes the stop signals from now on, holding them first when HoldStopSignals did not run. Call
  // it first in main, before any thread of the program's own exists. A signal that came before is
  // kept for Wait (or TryWait), so a start that a signal interrupts still ends in order; a second
  // signal while one is kept ends the process at once, so a start that stalls stays stoppable. One
  // object at a time; its destructor gives the calling thread its mask of the start and the
  // signals their dispositions of the start back.
  static sablekit::base::Result<ShutdownSignals> Catch();

  ShutdownSignals(ShutdownSignals&&) noexcept;
  ShutdownSignals& operator=(ShutdownSignals&&) = delete;
  ~ShutdownSignals();

  // Puts the passing-on handler back for the signals taken, should a library have changed their
  // dispositions on a road that the program's own sigaction does not see. Does nothing without a
  // catcher.
  static void Reassert();
  // Waits until a stop signal comes (or returns the one kept) and returns its number. Afterwards,
  // until the next Wait, the signals end the process at once, so that a stop that stalls can be
  // cut short by a second one.
  int Wait() const;
  // As Wait, without waiting: the signal kept, or 0 (and nothing changes) when none came.
  int TryWait() const;
  // Ends a Wait in progress (or the next one) as if no signal came: it returns 0. For a run that
  // ends for another reason (the user quit) while a thread still waits for a signal.
  void Release() const;

  // While an object of this lives, a stop signal (also one kept already) ends the process at once,
  // as if it were not caught: for a wait that holds nothing a stop in order would have to undo.
  class AtOnce {
   public:
    AtOnce(AtOnce&&) = delete;
    ~AtOnce();

   private:
    friend class ShutdownSignals;
    explicit AtOnce(const ShutdownSignals& signals);
    const ShutdownSignals& signals_;
  };
  [[nodiscard]] AtOnce EndAtOnce() const { return AtOnce(*this); }

 private:
  struct Taker;
  explicit ShutdownSignals(std::unique_ptr<Taker> taker);
  std::unique_ptr<Taker> taker_;
};

// For a program started without fork (posix_spawn, which runs no fork handler): takes the held
// signals out of `mask`, the one the program is to start with, while a catcher exists, so that it
// starts with them open as a forked child does.
void OpenStopSignalsIn(sigset_t* mask);

// A signal's short name without "SIG" ("TERM", "INT"); "?" for a number that names none.
std::string SignalName(int sig);

}  // namespace quillpost::platform
