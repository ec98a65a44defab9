#include "testing/recorder/recorder.h"

#include <thread>

#include "testing/support/temp_dir.h"

namespace qp_testing {

namespace fs = std::filesystem;

void WriteRecorder(const fs::path& path) {
  WriteFile(path,
            "#!/bin/sh\n"
            "out=\"$0.argv\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  fs::permissions(path, fs::perms(0755));
}

fs::path ArgvFile(const fs::path& path) {
  fs::path p = path;
  p += ".argv";
  return p;
}

std::optional<std::string> WaitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (fs::exists(path, ec)) return ReadFile(path);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qp_testing
