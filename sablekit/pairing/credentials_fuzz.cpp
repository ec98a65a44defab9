// libFuzzer target over the decoding of the server's credentials answer: any JSON text must be
// decoded or refused, never crash, and what is decoded keeps its bounds: tokens and addresses
// within their limits, the label and the organisation name cut to kMaxServerText at a character
// boundary, so that both can still be written to the settings as JSON. With QP_FUZZ_SEEDS=<folder>
// it first writes a full answer, answers at and over the limits and answers of the wrong kinds.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sablekit/base/json.h"
#include "sablekit/pairing/client.h"

namespace {

namespace base = sablekit::base;
namespace pairing = sablekit::pairing;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  base::Json full = {
      {"agent_token", "agent-1"},
      {"agent_exp", 1767225600},
      {"ns", "ns-1"},
      {"topic", "agents/7"},
      {"host", "app.example"},
      {"label", "Front desk"},
      {"events_url", "https://events.example/stream"},
      {"ws", {{"url", "wss://ws.example/socket"}, {"token", "ws-token"}, {"exp", 1767225600}}},
      {"publish", {{"url", "https://publish.example"}, {"jwt", "a.b.c"}, {"topic", "agents/7/res"}, {"exp", 1}}},
      {"org", {{"id", "org-1"}, {"name", "Acme"}}},
      {"unknown", base::Json::array({1, 2})},
  };
  base::Json limits = full;
  limits["agent_token"] = std::string(pairing::kMaxCredentialToken, 't');
  limits["host"] = std::string(pairing::kMaxCredentialText, 'h');
  // A label over the limit whose cut falls inside a character.
  limits["label"] = std::string(pairing::kMaxServerText - 1, 'l') + "\u00e9\u00e9";
  limits["org"]["name"] = std::string(pairing::kMaxServerText + 10, 'o');
  base::Json over = full;
  over["ws"]["token"] = std::string(pairing::kMaxCredentialToken + 1, 'w');
  const std::string seeds[] = {
      base::Marshal(full),
      base::Marshal(limits),
      base::Marshal(over),
      R"({"agent_token":7})",
      R"({"agent_exp":"soon","ws":[]})",
      R"({"publish":{"url":null,"exp":1e300}})",
      R"({"org":"acme"})",
      R"({"agent_exp":18446744073709551615})",
      "[]",
      "null",
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void checkCut(const std::string& text) {
  // The cut text: at most kMaxServerText bytes and "…" (3 bytes).
  if (text.size() > pairing::kMaxServerText + 3) std::abort();
  if (!validUTF8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto c = pairing::DecodeCredentials(*json);
  if (!c) {
    if (!c.error().Message().starts_with("pairing: decode credentials: ")) std::abort();
    return 0;
  }
  for (const std::string* token : {&c->AgentToken, c->WS ? &c->WS->Token : nullptr,
                                   c->Publish ? &c->Publish->JWT : nullptr}) {
    if (token != nullptr && token->size() > pairing::kMaxCredentialToken) std::abort();
  }
  for (const std::string* text : {&c->NS, &c->Topic, &c->Host, &c->EventsURL, c->WS ? &c->WS->URL : nullptr,
                                  c->Publish ? &c->Publish->URL : nullptr, c->Publish ? &c->Publish->Topic : nullptr}) {
    if (text != nullptr && text->size() > pairing::kMaxCredentialText) std::abort();
  }
  checkCut(c->Label);
  checkCut(c->Org.Name);
  // The settings keep these as JSON text.
  (void)base::Marshal(base::Json{{"label", c->Label}, {"org", c->Org.Name}, {"ns", c->NS}, {"host", c->Host}});
  return 0;
}
