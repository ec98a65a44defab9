// Fuzz target over the JSON entry points every outside text goes through: any text must parse or
// give an error, never crash or recurse without bound; what parses must write and parse again to
// the same value, and a whole-text parse must agree with the prefix parse. With
// QP_FUZZ_SEEDS=<folder> it first writes valid and hostile texts there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/base/json.h"

namespace {

namespace base = sablekit::base;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      R"({"id":"r1","method":"Scan","args":[1,"x",{"a":null}],"resume":9223372036854775807})",
      R"({"Pairings":[{"Host":"localhost:8080","Label":"\u00e9\u2028<b>"}]} trailing)",
      "[1.5e308, -0, 18446744073709551615, -9223372036854775808, true, false, null]",
      std::string(64, '[') + std::string(64, ']'),
      std::string(65, '[') + std::string(65, ']'),
      "\"\\ud800\"",
      "\"\xff\xfe\"",
      "  {\"a\":1}  {\"b\":2}",
      // Up to the largest message a peer may send: a long string and a wide array.
      "{\"big\":\"" + std::string(1 << 20, 'x') + "\"}",
      [] {
        std::string wide = "[0";
        for (int i = 0; i < 100000; ++i) wide += ",0";
        return wide + "]";
      }(),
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
  auto whole = base::ParseJson(text);
  auto prefix = base::ParseJsonPrefix(text);
  // Whatever parses whole also parses as a prefix, to the same value.
  if (whole && (!prefix || *prefix != *whole)) std::abort();
  if (prefix) {
    auto again = base::ParseJson(base::Marshal(*prefix));
    if (!again || *again != *prefix) std::abort();
    (void)base::Marshal(*prefix, 2);
  }
  return 0;
}
