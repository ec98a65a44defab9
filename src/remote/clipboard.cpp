#include "src/remote/clipboard.h"

namespace quillpost::remote {

struct ChangeQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // guarded by mu
};

ChangeQueue::ChangeQueue() : state_(std::make_shared<State>()) {}

void ChangeQueue::Signal() {
  {
    std::lock_guard lock(state_->mu);
    state_->pending = true;
  }
  state_->cv.notify_all();
}

bool ChangeQueue::Wait(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  auto s = state_;
  auto due = std::make_shared<bool>(false);  // guarded by s->mu
  auto timer = clock.AfterFunc(d, [s, due] {
    {
      std::lock_guard lock(s->mu);
      *due = true;
    }
    s->cv.notify_all();
  });
  bool took = false;
  {
    // Registered before the lock is taken: a context that has ended runs it at once, here.
    auto ended = ctx.OnDone([s] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->pending || *due || ctx.Done(); });
    took = std::exchange(s->pending, false);
  }
  timer->Stop();
  return took;
}

namespace {

class ShellPasteboard final : public Pasteboard, public ChangeNotifier {
 public:
  ShellPasteboard(ClipboardReader read, ClipboardChanges changes)
      : read_(std::move(read)), changes_(std::move(changes)) {}

  ~ShellPasteboard() override {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop = std::move(stop_);
    }
    ended_ = {};  // no callback runs after this
    if (stop) stop();
  }

  // Moves on every notification and whenever the text differs from the last one read: the slow
  // check with notifications on also sees a change the shell did not announce.
  std::int64_t ChangeCount() override {
    auto text = read_ ? read_() : std::nullopt;
    std::int64_t notes = shared_->count.load();
    std::lock_guard lock(mu_);
    if (!read_once_ || text != last_ || notes != notes_seen_) {
      read_once_ = true;
      last_ = std::move(text);
      notes_seen_ = notes;
      ++count_;
    }
    return count_;
  }

  bool MayHoldPayload() override { return true; }

  std::optional<std::string> Text() override {
    std::lock_guard lock(mu_);
    return last_;  // read by ChangeCount just before
  }

  base::Result<std::shared_ptr<ChangeQueue>> Changes(const base::Context& ctx) override {
    if (!changes_) return base::Fail("the desktop shell gives no clipboard notifications");
    auto shared = shared_;
    // Holds no reference to this pasteboard: the shell may call it late.
    auto stop = changes_([shared] {
      shared->count.fetch_add(1);
      shared->queue->Signal();
    });
    if (!stop) return base::Fail(stop.error());
    {
      std::lock_guard lock(mu_);
      stop_ = std::move(*stop);
    }
    ended_ = ctx.OnDone([this] {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        fn = std::move(stop_);
      }
      if (fn) fn();
    });
    return shared_->queue;
  }

 private:
  struct Shared {
    std::atomic<std::int64_t> count{0};
    std::shared_ptr<ChangeQueue> queue = std::make_shared<ChangeQueue>();
  };

  const ClipboardReader read_;
  const ClipboardChanges changes_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  base::Context::Registration ended_;  // Changes sets it on the watcher's thread; the destructor clears it

  std::mutex mu_;
  std::function<void()> stop_;       // guarded by mu_; ends the shell's notifications
  std::optional<std::string> last_;  // guarded by mu_; the text of the last check
  bool read_once_ = false;           // guarded by mu_
  std::int64_t notes_seen_ = 0;      // guarded by mu_; the notification count at the last check
  std::int64_t count_ = 0;           // guarded by mu_; the change number
};

}  // namespace

std::unique_ptr<Pasteboard> NewPasteboard(ClipboardReader read, ClipboardChanges changes) {
  return std::make_unique<ShellPasteboard>(std::move(read), std::move(changes));
}

void Watch(const base::Context& ctx, Pasteboard& board, base::Duration interval,
           const std::function<void(const pairing::Payload&)>& offer, base::Clock& clock) {
  if (interval <= base::Duration::zero()) interval = kClipboardPoll;
  std::shared_ptr<ChangeQueue> changes;
  if (auto* notifier = dynamic_cast<ChangeNotifier*>(&board)) {
    if (auto queue = notifier->Changes(ctx)) {
      changes = *queue;
      interval = kClipboardPollNotified;
    }
  }
  if (!changes) changes = std::make_shared<ChangeQueue>();  // never signalled: plain ticks

  std::int64_t seen = -1;  // so that the content present at start is examined once
  while (!ctx.Done()) {
    std::int64_t now = board.ChangeCount();
    if (now != seen) {
      // A content is examined once, whatever it holds.
      seen = now;
      if (board.MayHoldPayload()) {
        if (auto text = board.Text()) {
          if (auto payload = pairing::Parse(*text); payload && offer) offer(*payload);
        }
      }
    }
    changes->Wait(ctx, clock, interval);
  }
}

}  // namespace quillpost::remote
