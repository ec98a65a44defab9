// Fuzz target over the URL parser and the address helpers that outside links and server answers
// reach: any text must parse or give an error, never crash; a parsed URL written back out must
// parse again to the same text; and the redacted form of any text never keeps its query or
// fragment. With QP_FUZZ_SEEDS=<folder> it first writes valid and hostile addresses there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/base/url.h"

namespace {

namespace base = sablekit::base;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      "https://user:pass@app.vantorium.example:8443/quillpost/pair?code=ABCD-EFGH&x=%41+b#frag",
      "http://[::1]:14600/page/1.jpg?token=t",
      "vantorium-quillpost://pair?code=ABCDEFGH&host=localhost:8080",
      "wss://events.vantorium.example/events?token=x",
      "mailto:someone@example.com",
      "//evil.example\\@good.example/",
      "http://a b/",
      "http://host:99999/",
      "http://host/%zz",
      "/relative/path?q=1",
      "http://" + std::string(4096, 'a') + ".example/" + std::string(65536, 'p'),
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
  if (auto url = base::ParseURL(text)) {
    (void)url->Hostname();
    (void)url->Port();
    (void)url->Query();
    (void)url->QueryValue("code");
    std::string written = url->String();
    auto again = base::ParseURL(written);
    if (!again || again->String() != written) std::abort();
  }
  std::string redacted = base::Redacted(text);
  if (redacted.find('?') != std::string::npos || redacted.find('#') != std::string::npos) std::abort();
  std::string host, port;
  (void)base::SplitHostPort(text, host, port);
  (void)base::Unescape(text, true);
  (void)base::QueryEscape(text);
  (void)base::PathEscape(text);
  return 0;
}
