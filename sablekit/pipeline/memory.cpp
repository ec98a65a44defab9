#include "sablekit/pipeline/memory.h"

#include <malloc.h>

namespace sablekit::pipeline {

bool TuneAllocator() {
  // glibc's own ceiling for the mmap threshold (DEFAULT_MMAP_THRESHOLD_MAX on 64-bit).
  constexpr int kMmapThreshold = 32 << 20;
  // Up to this much freed memory stays with the process: a few pages' worth for each worker.
  constexpr int kTrimThreshold = 512 << 20;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trim = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  return mmap && trim;
}

}  // namespace sablekit::pipeline
