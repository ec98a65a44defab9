/*
 * Raises this process's soft open-file limit to its hard limit and remembers the soft limit that
 * the first raise replaced. A child can then be given that limit back, either between fork and
 * exec or later by pid. Until a raise has happened, both restores do nothing.
 */
#include "src/platform/open_files.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace quillpost::platform {
namespace {

namespace base = sablekit::base;

// The soft limit before RaiseOpenFileLimit raised it; read between fork and exec, so lock-free.
std::atomic<rlim_t> startingSoftLimit{RLIM_INFINITY};
std::atomic<bool> raised{false};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

base::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return base::Fail(base::Error::FromErrno(errno, "getrlimit"));
  // Already at the hard limit: nothing changes and `raised` stays false, so children keep the
  // current limit.
  if (now.rlim_cur == now.rlim_max) return OpenFileLimit();
  const rlim_t before = now.rlim_cur;
  now.rlim_cur = now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return base::Fail(base::Error::FromErrno(errno, "setrlimit"));
  // exchange lets only the first successful raise record `before`; a later call would otherwise
  // store the raised value over the original.
  if (!raised.exchange(true)) startingSoftLimit = before;
  return OpenFileLimit();
}

std::uint64_t OpenFileLimit() {
  rlimit now{};
  // A failed read and an unlimited soft limit are both reported as the largest uint64.
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return now.rlim_cur;
}

void RestoreOpenFileLimitInChild() {
  if (!raised.load()) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  // Only the soft limit is restored; the hard limit stays as read.
  now.rlim_cur = startingSoftLimit.load();
  (void)::setrlimit(RLIMIT_NOFILE, &now);
}

void RestoreOpenFileLimitOf(int pid) {
  if (!raised.load() || pid <= 0) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  now.rlim_cur = startingSoftLimit.load();
  (void)::prlimit(pid, RLIMIT_NOFILE, &now, nullptr);
}

}  // namespace quillpost::platform
