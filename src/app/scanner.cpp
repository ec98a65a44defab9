#include "src/app/scanner.h"

#include <chrono>

#include "src/scan/fake.h"
#include "src/scan/platform/platform.h"

namespace quillpost::app {

std::unique_ptr<scan::Backend> MakeScanner(const Options& options, const sablekit::log::Logger& log) {
  if (!options.fakeScanner.empty()) {
    return std::make_unique<scan::Fake>(options.fakeScanner, std::chrono::milliseconds(300));
  }
  // No TWAIN helper exists for this platform, so no helper folders: the system's scanners only.
  return scan::NewPlatform(nullptr, log);
}

}  // namespace quillpost::app
