// Fuzz target over the settings file as the agent finds it at start (whatever a crash, a disk fault
// or another program left): any bytes must open as a store or give an error, never crash; a store
// that opens must save and open again with the same settings. With QP_FUZZ_SEEDS=<folder> it first
// writes valid and damaged settings files there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/config/store.h"

namespace {

namespace config = quillpost::config;
namespace fs = std::filesystem;

void writeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string seeds[] = {
      R"({"Token":"t","Pairings":"[{\"Host\":\"localhost:8080\"}]","Config":"{\"WatchConfigs\":[]}"})",
      "null",
      "",
      R"({"a":1})",
      R"({"a":"","b":"x"})",
      R"({"a":"x")",
      "{\"\xff\":\"v\"}",
      R"(["not","an","object"])",
      "{\"big\":\"" + std::string(8 << 20, 'v') + "\"}",
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

// One folder of this process for the settings file under test.
const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("store-fuzz-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = folder() / "config.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  auto store = config::Open(file);
  if (store) {
    auto before = (*store)->All();
    if (!(*store)->Set("FuzzKey", "v")) std::abort();
    auto reopened = config::Open(file);
    if (!reopened) std::abort();
    before["FuzzKey"] = std::string("v");
    if ((*reopened)->All() != before) std::abort();
  }
  std::error_code ec;
  fs::remove_all(folder(), ec);
  fs::create_directories(folder(), ec);
  return 0;
}
