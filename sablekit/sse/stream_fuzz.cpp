// libFuzzer target over the event-stream reader: any bytes, cut into pieces at any points, must
// give events within the limits or an error, never a crash or an unbounded allocation. With
// QP_FUZZ_SEEDS=<folder> it first writes a few well-formed and malformed streams there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "sablekit/sse/stream.h"

namespace {

// Small limits, so that the fuzzer reaches them with short inputs.
constexpr std::size_t kLine = 64;
constexpr std::size_t kEvent = 128;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::pair<const char*, std::string> seeds[] = {
      {"events",
       "\x03"
       "data: one\ndata:two\n\n: comment\nevent: x\nid: 1\n\ndata: {\"topic\":\"t\"}\r\n\r\n"},
      {"cut",
       "\x01"
       "data: last without end"},
      {"long", std::string("\x10" "data: ").append(100, 'x').append("\n\n")},
      {"many", std::string("\x05" "data: ").append(20, 'd').append("\ndata: 1\ndata: 2\ndata: 3\ndata: 4\n\n")},
  };
  for (const auto& [name, data] : seeds) {
    std::ofstream(dir / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

// The first byte chooses the piece size; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] == 0 ? 1 : data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  sablekit::sse::EventReader reader(kLine, kEvent);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto r = reader.Feed(stream.substr(at, piece), [](std::string_view event) {
      if (event.size() > kEvent) std::abort();
    });
    if (!r) break;
  }
  return 0;
}
