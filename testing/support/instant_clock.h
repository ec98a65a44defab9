// A clock whose timers fire at once, on the caller's thread: pauses (a back end's pacing between
// pages) take no time while the work itself runs in real time.
#pragma once

#include <functional>
#include <memory>

#include "sablekit/base/clock.h"

namespace qp_testing {

class InstantClock final : public sablekit::base::Clock {
 public:
  sablekit::base::WallTime Now() const override { return sablekit::base::RealClock().Now(); }
  sablekit::base::MonoTime Monotonic() const override { return sablekit::base::RealClock().Monotonic(); }
  std::shared_ptr<sablekit::base::Timer> AfterFunc(sablekit::base::Duration, std::function<void()> fn) override {
    fn();
    struct Fired final : sablekit::base::Timer {
      bool Stop() override { return false; }
    };
    return std::make_shared<Fired>();
  }
};

}  // namespace qp_testing
