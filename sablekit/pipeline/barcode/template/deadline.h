// A point in time on an injected clock, after which a bounded search gives up. The template
// readers test it before every attempt; tests pass a FakeClock or an unlimited deadline so that
// what is read never depends on machine load.
#pragma once

#include "sablekit/base/clock.h"

namespace sablekit::pipeline {

struct Deadline {
  const base::Clock* clock = nullptr;  // null: never passes
  base::MonoTime at = base::MonoTime::max();

  // A deadline `budget` from now on `clock`.
  static Deadline After(const base::Clock& clock, base::Duration budget) {
    return Deadline{&clock, clock.Monotonic() + budget};
  }
  // A deadline that never passes.
  static Deadline Unlimited() { return Deadline{}; }

  // True once the current time is later than the deadline.
  bool Passed() const { return clock != nullptr && clock->Monotonic() > at; }
};

}  // namespace sablekit::pipeline
