// The clipboard pairing watcher: on a remote desktop the web app hands the agent a pairing web
// link by putting it on the clipboard. The watcher looks at every new clipboard content once and
// offers each pairing payload it finds (Remote::Offer pairs once per code).
//
// The desktop shell supplies the clipboard: a text reader and, where it can, change
// notifications (GTK's owner-change). With notifications the watcher wakes at once on a change
// and also checks every 30 s; without them it checks every second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/pairing/payload.h"

namespace quillpost::remote {

namespace base = sablekit::base;
namespace pairing = sablekit::pairing;

// How often the watcher checks the clipboard without change notifications, and with them.
inline constexpr base::Duration kClipboardPoll = std::chrono::seconds(1);
inline constexpr base::Duration kClipboardPollNotified = std::chrono::seconds(30);

// Change signals from the clipboard to the watcher, holding at most one: signals sent while one
// is pending coalesce (the change number tells what really changed).
class ChangeQueue {
 public:
  ChangeQueue();
  // Never blocks; any thread.
  void Signal();
  // Takes the pending signal, or waits for one until `d` passed on `clock` or ctx ended. True
  // when a signal was taken.
  bool Wait(const base::Context& ctx, base::Clock& clock, base::Duration d);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with timers and context callbacks that may outlive a wait
};

// The clipboard as the watcher sees it.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // A number that changes whenever the clipboard content changes.
  virtual std::int64_t ChangeCount() = 0;
  // Whether reading the text is worthwhile now.
  virtual bool MayHoldPayload() = 0;
  // The clipboard text; nullopt when it holds none.
  virtual std::optional<std::string> Text() = 0;
};

// Offered besides Pasteboard by a clipboard that can announce its changes.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // The queue that change signals arrive on until ctx ends; an error when notifications cannot
  // be set up.
  virtual base::Result<std::shared_ptr<ChangeQueue>> Changes(const base::Context& ctx) = 0;
};

// The desktop shell's clipboard text: nullopt when the clipboard holds no text. Called on the
// watcher's thread; may block briefly while the shell's UI thread reads the clipboard.
using ClipboardReader = std::function<std::optional<std::string>()>;
// The desktop shell's change notifications: calls `changed` (from any thread; it never blocks)
// on every change of the clipboard's content until the returned function is called; an error
// when the shell cannot watch the clipboard.
using ClipboardChanges = std::function<base::Result<std::function<void()>>(std::function<void()> changed)>;

// The clipboard of the desktop shell. With `changes` it also offers ChangeNotifier. The text is
// read at every check; the change number moves whenever it differs from the last text read and
// on every notification (so the same text copied again is a new content).
std::unique_ptr<Pasteboard> NewPasteboard(ClipboardReader read, ClipboardChanges changes = nullptr);

// Runs until ctx ends, offering each pairing payload (a web link that pairing::Parse accepts)
// found in a new clipboard content; the content present at start is examined too. `interval` is
// the check interval without notifications (0 or less: kClipboardPoll); with working
// notifications it is kClipboardPollNotified. `offer` runs on the watcher's thread.
void Watch(const base::Context& ctx, Pasteboard& board, base::Duration interval,
           const std::function<void(const pairing::Payload&)>& offer, base::Clock& clock = base::RealClock());

}  // namespace quillpost::remote
