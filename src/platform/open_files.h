// The process's limit on open files. A desktop session starts programs with a low soft limit
// (1,024) under a far higher hard one; the agent raises its own to the hard limit at start, so
// that sockets held by its servers cannot starve its other work of descriptors as easily, and
// its servers take their share of descriptors from the limit.
#pragma once

#include <cstdint>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// Raises the soft limit on open files to the hard limit; the soft limit then. Programs started
// through StartDetached afterwards get the soft limit the process started with back.
sablekit::base::Result<std::uint64_t> RaiseOpenFileLimit();

// The soft limit on open files now; an unlimited or unknown one as the largest value.
std::uint64_t OpenFileLimit();

// For a child between fork and exec (async-signal-safe): gives back the soft limit the process
// started with, when RaiseOpenFileLimit raised it; programs written for the usual limit (select
// and its fixed descriptor sets) then work as they would anywhere else.
void RestoreOpenFileLimitInChild();

// As RestoreOpenFileLimitInChild, for a child started without fork (posix_spawn): sets its soft
// limit from outside once it runs.
void RestoreOpenFileLimitOf(int pid);

}  // namespace quillpost::platform
