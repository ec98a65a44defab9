/*
 * Turns typed or pasted pairing text into a Payload and decides which hosts and server addresses
 * the agent may use. Parse and ParseLink both trim blanks, cap the length, refuse inner ASCII
 * blanks, split the text with base::ParseURL, then lower-case the host and check its shape with
 * WellFormedHost before NormalizeCode looks at the code, so badCode is only set for text that is a
 * usable link in every other respect. AllowedURL checks the scheme and then defers to AllowedHost,
 * which matches the port-less host against the fixed service hosts and the caller's extra list.
 * IsLoopback decides both where plain http is permitted and which scheme Origin uses.
 */
#include "sablekit/pairing/payload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "sablekit/base/url.h"

namespace sablekit::pairing {

namespace {

constexpr std::string_view kAppScheme = "vantorium-quillpost";
constexpr std::string_view kAppHost = "pair";
constexpr std::string_view kPairPath = "/quillpost/pair";
// A code is two groups of this many characters: 8 without the dash, 9 with it.
constexpr std::size_t kCodeGroup = 4;
// ParseLink lower-cases the replace value before checking this length, so upper-case hex digits
// are accepted.
constexpr std::size_t kReplaceLength = 32;

// Works byte by byte, and each char goes through unsigned char because passing a negative char to
// std::tolower is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Every Unicode white-space character in UTF-8: pasted text often brings a no-break or other
// blank from a web page or a chat message along.
constexpr std::string_view kBlanks[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

std::string_view trim(std::string_view s) {
  // The length of the blank s starts (or ends) with; 0 when none.
  auto blank = [&](bool front) -> std::size_t {
    for (std::string_view b : kBlanks) {
      if (front ? s.starts_with(b) : s.ends_with(b)) return b.size();
    }
    return 0;
  };
  while (std::size_t n = blank(true)) s.remove_prefix(n);
  while (std::size_t n = blank(false)) s.remove_suffix(n);
  return s;
}

// Only ASCII blanks are checked: after trim, any of these inside the text means it is not a single
// link, as in "…/pair #ABCDEFGH".
bool hasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// The code alphabet: A-H, J-N, P-Z, 2-9 (no I, O, 0 or 1, which read alike).
bool codeChar(char c) {
  // Upper case only; NormalizeCode upper-cases the text before it checks.
  return (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z') || (c >= '2' && c <= '9');
}

bool codeGroup(std::string_view s) { return s.size() == kCodeGroup && std::all_of(s.begin(), s.end(), codeChar); }

bool replaceID(std::string_view s) {
  return s.size() == kReplaceLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The 5-digit cap keeps std::stoi well inside int before the 65535 compare: "99999" fails the
// compare, "123456" fails the size check, and the empty port after "host:" fails at once.
bool numericPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(p)) <= 65535;
}

// The host part of host[:port], or the whole text when it has no port.
std::string bareHost(std::string_view host) {
  std::string h, p;
  if (base::SplitHostPort(host, h, p)) return h;
  return std::string(host);
}

// endsWith needs at least one byte before the prefix, so "eu.app.vantorium.example" and "v2-dot-"
// plus an app host pass, while ".vantorium.example" and a bare "-dot-" plus an app host fail;
// "evilvantorium.example" fails because the dot must come right before the domain.
bool fixedAllowed(std::string_view bare) {
  auto endsWith = [&](std::string_view prefix, std::string_view base) {
    return bare.size() > prefix.size() + base.size() && bare.ends_with(base) &&
           bare.substr(bare.size() - base.size() - prefix.size(), prefix.size()) == prefix;
  };
  return bare == kServiceDomain || endsWith(".", kServiceDomain) || bare == kProductionAppHost ||
         bare == kTestAppHost || endsWith("-dot-", kProductionAppHost) || endsWith("-dot-", kTestAppHost) ||
         bare == "localhost" || bare == "127.0.0.1";
}

}  // namespace

// IsLoopback drops the port and brackets itself, so "[::1]:9000" gets http.
std::string Payload::Origin() const { return (IsLoopback(Host) ? "http://" : "https://") + Host; }

// Only ASCII spaces are dropped from inside the trimmed text, so an inner tab or no-break space
// stays and fails the alphabet check. A 9-character result must have its dash at index 4 and is
// returned as it is; an 8-character one gets the dash inserted. "AB CD-EF GH" becomes 9 characters
// with the dash at 4, while "ABC-DEFGH" is refused.
std::optional<std::string> NormalizeCode(std::string_view text) {
  std::string s;
  for (char c : trim(text)) {
    if (c != ' ') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  std::string_view v = s;
  if (v.size() == 2 * kCodeGroup + 1) {
    if (v[kCodeGroup] != '-') return std::nullopt;
    v = std::string_view(s).substr(0, kCodeGroup);
    if (!codeGroup(v) || !codeGroup(std::string_view(s).substr(kCodeGroup + 1))) return std::nullopt;
    return s;
  }
  if (v.size() != 2 * kCodeGroup || !codeGroup(v.substr(0, kCodeGroup)) || !codeGroup(v.substr(kCodeGroup))) {
    return std::nullopt;
  }
  return s.substr(0, kCodeGroup) + "-" + s.substr(kCodeGroup);
}

// The name check allows lower case only, so callers lower-case the host first. For "a:b:c" the
// port text ":b:c" fails numericPort, and for "[::1]x" the text after ']' does not start with ':'.
bool WellFormedHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[]" close is 1 and literal is empty, which the next line refuses.
    std::string literal(host.substr(1, close - 1));
    in6_addr addr{};
    if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    port = host.substr(close + 1);
  } else {
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        })) {
      return false;
    }
    port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  return port.empty() || (port.front() == ':' && numericPort(port.substr(1)));
}

// badCode is cleared first so a caller never sees a stale value. The path must match exactly, so a
// trailing slash is refused, while a lone "?" with an empty query still passes.
std::optional<Payload> Parse(std::string_view text, bool* badCode) {
  if (badCode != nullptr) *badCode = false;
  text = trim(text);
  if (text.size() > kMaxWebLink || hasBlank(text)) return std::nullopt;
  auto u = base::ParseURL(text);
  if (!u || u->scheme.empty() || !u->opaque.empty() || u->userinfo || !u->raw_query.empty() || u->path != kPairPath ||
      u->host.empty()) {
    return std::nullopt;
  }
  std::string host = lower(u->host);
  // Checked before anything else looks at the host, so a hostile host never reaches a caller.
  if (!WellFormedHost(host)) return std::nullopt;
  // Plain http is allowed for loopback only. This check comes before the code check, so an http
  // link to another server never sets badCode.
  if (u->scheme != "https" && !(u->scheme == "http" && IsLoopback(host))) return std::nullopt;
  auto code = NormalizeCode(u->fragment);
  // An empty or missing fragment also lands here and counts as a bad code.
  if (!code) {
    if (badCode != nullptr) *badCode = true;
    return std::nullopt;
  }
  return Payload{.Code = *code, .Host = host, .Replace = ""};
}

// Any number of quotes around the link are stripped after trimming, and the 512-byte cap counts
// only what is left.
std::optional<Payload> ParseLink(std::string_view text, bool* badCode) {
  if (badCode != nullptr) *badCode = false;
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.size() > kMaxAppLink || hasBlank(text)) return std::nullopt;
  auto u = base::ParseURL(text);
  if (!u || u->scheme != kAppScheme || !equalFold(u->host, kAppHost) || (u->path != "" && u->path != "/") ||
      u->userinfo) {
    return std::nullopt;
  }
  std::optional<std::string> code_param, host_param, replace_param;
  // The first value of each key wins; later repeats are ignored.
  for (auto& [key, value] : u->Query()) {
    if (key == "code" && !code_param) code_param = value;
    if (key == "host" && !host_param) host_param = value;
    if (key == "replace" && !replace_param) replace_param = value;
  }
  auto code = NormalizeCode(code_param.value_or(""));
  std::string host = lower(host_param.value_or(""));
  // The host is required and checked before the code, so badCode is only set for a link whose host
  // could be used.
  if (host.empty() || host.find_first_of("/?#@") != std::string::npos || !WellFormedHost(host)) return std::nullopt;
  if (!code) {
    if (badCode != nullptr) *badCode = true;
    return std::nullopt;
  }
  Payload p{.Code = *code, .Host = host, .Replace = ""};
  // An unusable replace value does not refuse the link; Replace just stays empty.
  if (std::string r = lower(replace_param.value_or("")); replaceID(r)) p.Replace = r;
  return p;
}

std::string HostOf(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  if (auto sep = text.find("://"); sep != std::string_view::npos) text = text.substr(sep + 3);
  return lower(text);
}

bool IsLoopback(std::string_view host) {
  std::string h = bareHost(host);
  std::string_view v = h;
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  return equalFold(v, "localhost") || v == "127.0.0.1" || v == "::1";
}

// Fixed hosts are matched on the lower-cased host without its port. Each extra entry may match
// either the host as given or the host without its port, so an entry that has a port allows only
// that port.
bool AllowedHost(std::string_view host, const std::vector<std::string>& extra) {
  std::string bare = lower(bareHost(host));
  if (fixedAllowed(bare)) return true;
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& e) { return equalFold(e, host) || equalFold(e, bare); });
}

bool AllowedURL(std::string_view url, const std::vector<std::string>& extra) {
  auto u = base::ParseURL(url);
  if (!u || u->host.empty() || u->userinfo) return false;
  std::string host = lower(u->host);
  if (u->scheme == "https" || u->scheme == "wss") return AllowedHost(host, extra);
  // Loopback alone is not enough here: "[::1]" is not in the fixed list, so ws or http to it needs
  // an extra entry.
  if (u->scheme == "http" || u->scheme == "ws") return IsLoopback(host) && AllowedHost(host, extra);
  return false;
}

}  // namespace sablekit::pairing
