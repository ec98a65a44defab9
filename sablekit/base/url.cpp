#include "sablekit/base/url.h"

#include <algorithm>
#include <cctype>

namespace sablekit::base {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes every byte but the unreserved ones and those in `keep`.
std::string escape(std::string_view s, bool space_as_plus, std::string_view keep = {}) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The text is left out: addresses carry pairing codes, passwords and signatures.
Error parseError(std::string_view why) { return Error("parse URL: " + std::string(why)); }

// Checks the authority's host part: no blanks or control characters, a numeric port.
Result<void> checkHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') {
      return Fail(parseError("invalid character in host name"));
    }
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(parseError("missing ']' in host"));
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(parseError("invalid port after host"));
      port = rest.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return Fail(parseError("too many colons in host"));
    }
    port = host.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(parseError("invalid port"));
  }
  return {};
}

}  // namespace

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    host = std::string(hostport.substr(1, close - 1));
    port = std::string(hostport.substr(close + 2));
    return true;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos || hostport.substr(0, colon).find(':') != std::string_view::npos) {
    return false;
  }
  host = std::string(hostport.substr(0, colon));
  port = std::string(hostport.substr(colon + 1));
  return true;
}

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(parseError("invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(parseError(frag.error().Message()));
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", ending at the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(parseError("missing protocol scheme"));
      u.scheme = lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (!u.scheme.empty() && !rest.starts_with('/')) {
    u.opaque = std::string(rest);
    return u;
  }

  if (rest.starts_with("//")) {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto r = checkHost(authority); !r) return Fail(r.error());
    u.host = std::string(authority);
  }

  auto path = Unescape(rest, false);
  if (!path) return Fail(parseError(path.error().Message()));
  u.path = *path;
  u.raw_path = std::string(rest);
  return u;
}

std::string Redacted(std::string_view address) {
  auto u = ParseURL(address);
  if (!u) return "(unparseable address)";
  std::string out;
  if (!u->scheme.empty()) out += u->scheme + ":";
  if (!u->opaque.empty()) return out + "…";
  if (!u->scheme.empty() || !u->host.empty()) out += "//" + u->host;
  return out + u->raw_path;
}

std::string URL::Hostname() const {
  std::string h, p;
  std::string_view hv = host;
  if (SplitHostPort(host, h, p)) return h;
  if (hv.size() >= 2 && hv.front() == '[' && hv.back() == ']') return std::string(hv.substr(1, hv.size() - 2));
  return host;
}

std::string URL::Port() const {
  std::string h, p;
  return SplitHostPort(host, h, p) ? p : "";
}

std::string URL::String() const {
  // Appended piece by piece: no temporaries, and nothing for GCC's -Wrestrict to misread in the
  // inlined concatenations.
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // A path that begins with "//" needs the (empty) authority written before it, or it would be
    // read back as one.
    if (!scheme.empty() || !host.empty() || userinfo || raw_path.starts_with("//")) {
      out += "//";
      if (userinfo) {
        out += *userinfo;
        out += '@';
      }
      out += host;
    }
    out += raw_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  // Escaped again, so that the text reads back as the same fragment (an escaped "%", "#" or
  // control character written bare would not).
  if (!fragment.empty()) {
    out += '#';
    out += escape(fragment, false, "!$&'()*+,;=:@/?");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> URL::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string URL::QueryValue(std::string_view key) const {
  for (auto& [k, v] : Query()) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace sablekit::base
