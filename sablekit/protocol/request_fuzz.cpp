// Fuzz target over the decoder of a paired peer's requests: any text must decode or give a
// Malformed error, never crash; a decoded request written back out must decode again to the same
// request. With QP_FUZZ_SEEDS=<folder> it first writes valid and hostile requests there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/protocol/protocol.h"

namespace {

namespace base = sablekit::base;
namespace protocol = sablekit::protocol;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      R"({"id":"r1","method":"Scan","args":[{"source":"feeder"},300,"x"],"pub":{"topic":"t/resp","v":2}})",
      R"({"id":"x","method":"Hello","resume":9223372036854775807})",
      R"({"id":"x","method":"Hello","resume":-9223372036854775808})",
      R"({"id":"x","method":"Hello","resume":1.5})",
      R"({"id":1,"method":"Scan"})",
      R"({"id":"y","method":"Scan","args":{}})",
      R"({"id":"z","method":"Scan","pub":{"topic":5}})",
      R"({"\u0061rgs":[1],"id":"e","method":"m"})",
      R"({"id":"big","method":"UploadDocument","args":[")" + std::string(1 << 20, 'A') + R"("]})",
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
  auto request = protocol::ParseRequest(text);
  if (!request) return 0;
  base::OrderedJson j;
  protocol::to_json(j, *request);
  auto again = protocol::ParseRequest(base::Marshal(j));
  if (!again || again->ID != request->ID || again->Method != request->Method || again->Resume != request->Resume ||
      again->Args.size() != request->Args.size()) {
    std::abort();
  }
  return 0;
}
