// Fuzz target over the update feed's version file (the body is at most the check's body limit):
// any answer must give a version or an error, never crash; a version read compares as equal to
// itself, and an error's text never holds a raw control character. With QP_FUZZ_SEEDS=<folder> it
// first writes valid and hostile answers there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/update/update.h"
#include "src/update/update_internal.h"

namespace {

namespace update = quillpost::update;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      "v2.14.3\n", " v0.1.0 ", "v1.2", "v1.2.3.4", "2.0.0", "v99999999999999999999.0.0", "v1..3",
      "<html>\x01\x7f\"\\</html>", std::string(update::kMaxVersionFile, '9'),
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
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto version = update::ParseVersionFile(body);
  if (version) {
    if (update::Compare(*version, *version) != 0) std::abort();
    (void)update::Compare(*version, "v0.1.0");
    return 0;
  }
  for (unsigned char c : version.error().Message()) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
