// Fuzz target over the hand-over message a second launch sends the running agent (any process of
// the same user can write it): any bytes must decode to arguments or be refused, never crash; what
// decodes must write and decode again to the same arguments. With QP_FUZZ_SEEDS=<folder> it first
// writes valid and hostile messages there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/base/json.h"
#include "src/platform/instance.h"
#include "src/platform/instance_internal.h"

namespace {

namespace platform = quillpost::platform;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      R"(["vantorium-quillpost://pair?code=ABCD-EFGH&host=localhost:8080"])",
      R"([])",
      R"(["--fake-scanner","/home/u/scans","\u0000"])",
      R"(["a",1])",
      R"({"args":["a"]})",
      "[\"\xff\"]",
      // As long as a message may be.
      "[\"" + std::string(platform::SingleInstance::kMaxMessage - 4, 'a') + "\"]",
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto args = platform::DecodeHandOver(message);
  if (!args) return 0;
  auto again = platform::DecodeHandOver(sablekit::base::Marshal(sablekit::base::Json(*args)));
  if (!again || *again != *args) std::abort();
  return 0;
}
