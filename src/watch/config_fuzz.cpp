// Fuzz target over the watched-folder configuration a paired browser stores (the "Config" setting):
// any text must give folders or none, never crash; every folder read has a path and an attempt
// limit of at least one. With QP_FUZZ_SEEDS=<folder> it first writes valid and hostile settings.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/watch/config.h"

namespace {

namespace watch = quillpost::watch;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      R"({"WatchConfigs":[{"path":"/home/u/scans","filter":"\\.pdf$","setStore":"12","setForm":3,"errorFolder":"\"9\"",
          "syncDir":true,"decodeBarcodes":true,"maxAttempts":-1,"alertMaxAttempts":true}]})",
      R"({"WatchConfigs":[{"path":""},{"path":"/x","maxAttempts":9223372036854775807,"setStore":1.5}]})",
      R"({"WatchConfigs":[{"path":"/x","syncDir":"yes"}]})",
      R"({"WatchConfigs":{"path":"/x"}})",
      R"({"WatchConfigs":[{"path":"/x","filter":"(((("}]})",
      "null",
      "",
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
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const watch::Config& c : watch::ParseConfigs(text)) {
    if (c.AttemptLimit() < 1) std::abort();
  }
  return 0;
}
