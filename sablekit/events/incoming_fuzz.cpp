// libFuzzer target over what the events socket reads from the server: any frame must decode to
// one kind or give an error, never crash or grow without bound; and the token mask must leave no
// token's value in a text, however many tokens it holds. With QP_FUZZ_SEEDS=<folder> it first
// writes sample frames.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/events/wire_internal.h"

namespace {

namespace events = sablekit::events;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const char* seeds[] = {
      "pong",
      R"({"id":1,"ok":true,"error":"","delivered":2})",
      R"({"id":2,"ok":false,"error":"forbidden"})",
      R"({"topic":"p/req","message":{"id":"r1","method":"Scan","args":[1,"x"]}})",
      R"({"id":3,"topic":"t","message":null})",
      "[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]",
      "dial wss://h/e?token=abc&x=1 failed",
      "dial wss://h/e?token=a&token=SECRET failed",
      "dial wss://h/e?access_token=x&token=SECRET failed",
  };
  int n = 0;
  for (const char* s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++))) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = events::DecodeIncoming(text);
  if (in && in->kind == events::Incoming::Kind::TopicMessage && in->message.empty()) std::abort();

  std::string masked = events::Redact(text);
  // After every "token=" comes the mask, then the end or the character that ended the value.
  constexpr std::string_view kMask = "…";
  for (auto at = masked.find("token="); at != std::string::npos; at = masked.find("token=", at + 1)) {
    const std::size_t after = at + 6 + kMask.size();
    if (masked.compare(at + 6, kMask.size(), kMask) != 0) std::abort();
    if (after < masked.size() && std::string_view("&\" ").find(masked[after]) == std::string_view::npos) std::abort();
  }
  (void)events::SplitToken(std::string(text));
  return 0;
}
