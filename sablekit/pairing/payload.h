// Pairing payloads: a typed pairing code, a web link that carries one, or an app link in the
// program's own URL scheme; and which server hosts and server-supplied addresses the agent may
// pair with or connect to. Pure text processing, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sablekit::pairing {

// The hosts behind the fixed roles of the allowed-host rule.
inline constexpr std::string_view kServiceDomain = "vantorium.example";
inline constexpr std::string_view kProductionAppHost = "vantorium-web.apphost.example";
inline constexpr std::string_view kTestAppHost = "vantorium-test.apphost.example";

inline constexpr std::size_t kMaxWebLink = 256;
inline constexpr std::size_t kMaxAppLink = 512;

struct Payload {
  std::string Code;     // canonical: "ABCD-EFGH"
  std::string Host;     // lower-case, with a port when one was given
  std::string Replace;  // 32 lower-case hex characters of a pairing this one replaces, or ""

  // "http://" + Host for a loopback host, "https://" + Host otherwise.
  std::string Origin() const;

  bool operator==(const Payload&) const = default;
};

// The canonical form of a typed code (blanks removed, upper case, one dash); nullopt when the
// text is not a pairing code.
std::optional<std::string> NormalizeCode(std::string_view text);

// A web link "https://host/quillpost/pair#CODE" (http only for a loopback host). When the text
// is such a link in every other respect but its code is not a pairing code, *badCode is set, so
// that the refusal can say so.
std::optional<Payload> Parse(std::string_view text, bool* badCode = nullptr);
// An app link "vantorium-quillpost://pair?code=…&host=…[&replace=…]"; *badCode as for Parse.
std::optional<Payload> ParseLink(std::string_view text, bool* badCode = nullptr);

// The host part of an origin or URL text, lower-cased ("https://X.com/" → "x.com").
std::string HostOf(std::string_view text);

// Whether the agent may pair with this host (with or without a port). `extra` adds host names,
// compared without case against the host with and without its port.
bool AllowedHost(std::string_view host, const std::vector<std::string>& extra);
// Whether the agent may connect to this server-supplied address (event stream, socket, publish):
// https/wss to an allowed host, http/ws only to an allowed loopback host.
bool AllowedURL(std::string_view url, const std::vector<std::string>& extra);

// Whether a host text (lower-case, port and brackets allowed) names the local computer.
bool IsLoopback(std::string_view host);

// The host shape links may carry: [a-z0-9.-]+ or a bracketed IPv6 literal, then an optional
// numeric port. Backslashes, control characters, user-info, stray colons are refused.
bool WellFormedHost(std::string_view host);

}  // namespace sablekit::pairing
