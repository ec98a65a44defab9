// Process-wide allocator settings for page work.
#pragma once

namespace sablekit::pipeline {

// Keeps page-sized buffers with the process between pages: the C allocator's trim threshold is
// raised so freed memory is not handed back to the system after every page, and buffers up to its
// largest mmap threshold (32 MB on 64-bit systems) come from the heap, where they are reused, not
// from fresh mappings that fault in page by page. Call once at start, before pages run; the agent
// and the benchmarks do. Returns false when the allocator refused a setting.
bool TuneAllocator();

}  // namespace sablekit::pipeline
