// libFuzzer target over the pairing payload parsers: any text must be accepted or refused, never
// crash, and whatever is accepted must hold a canonical code and a well-formed host that parses
// again to the same payload. With QP_FUZZ_SEEDS=<folder> it first writes valid and hostile links.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/pairing/payload.h"

namespace {

namespace pairing = sablekit::pairing;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const char* seeds[] = {
      "abcd efgh",
      "https://app.vantorium.example/quillpost/pair#ABCD-EFGH",
      "http://[::1]:8080/quillpost/pair#abcdefgh",
      "\"vantorium-quillpost://pair?code=ABCDEFGH&host=localhost:8080&replace=0123456789abcdef0123456789abcdef\"",
      "vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%5C@x.example",
      "wss://events.vantorium.example/events?token=x",
  };
  int n = 0;
  for (const char* s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++))) << s;
}

void check(const std::optional<pairing::Payload>& p) {
  if (!p) return;
  if (!pairing::NormalizeCode(p->Code) || *pairing::NormalizeCode(p->Code) != p->Code) std::abort();
  if (!pairing::WellFormedHost(p->Host)) std::abort();
  if (!p->Replace.empty() && p->Replace.size() != 32) std::abort();
  std::string link = "vantorium-quillpost://pair?code=" + p->Code + "&host=" + p->Host;
  auto again = pairing::ParseLink(link);
  if (!again || again->Code != p->Code || again->Host != p->Host) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(pairing::Parse(text));
  check(pairing::ParseLink(text));
  (void)pairing::NormalizeCode(text);
  (void)pairing::HostOf(text);
  (void)pairing::AllowedHost(text, {"partner.example"});
  (void)pairing::AllowedURL(text, {"partner.example"});
  (void)pairing::IsLoopback(text);
  return 0;
}
