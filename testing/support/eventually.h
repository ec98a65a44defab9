// Polling for a condition that nothing signals: a file another process writes, a library's state.
#pragma once

#include <chrono>
#include <thread>

namespace qp_testing {

// How long a test waits for a condition before it counts as hung: generous, as the sanitizers on a
// loaded machine are slow. A limit catches a hang; it never measures speed.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::seconds(60);

// Polls `done` every `step` until it holds; false when `limit` passed without it.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = kHangLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace qp_testing
