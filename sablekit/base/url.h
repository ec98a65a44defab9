// One URL parser for the whole program (server origins, pairing links, allowed hosts, storage
// addresses). It follows the common RFC 3986 reading used by web clients: a scheme, an optional
// authority ("//" user-info "@" host ":" port), a path, a query and a fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sablekit/base/error.h"

namespace sablekit::base {

struct URL {
  std::string scheme;                   // lower-cased
  std::string opaque;                   // the rest of a URL without "//" after the scheme ("mailto:x@y")
  std::optional<std::string> userinfo;  // raw, as written before "@"
  std::string host;                     // host and port as written ("Example.com:8080", "[::1]:80")
  std::string path;                     // percent-decoded
  std::string raw_path;                 // as written
  std::string raw_query;                // without "?"
  bool force_query = false;             // a "?" with nothing after it
  std::string fragment;                 // percent-decoded, without "#"

  // The host without port and brackets ("::1", "example.com").
  std::string Hostname() const;
  // The port text after the host, or "".
  std::string Port() const;
  // The URL written back out.
  std::string String() const;
  // The query's parameters in order, percent-decoded ("+" is a blank); malformed pairs are skipped.
  std::vector<std::pair<std::string, std::string>> Query() const;
  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
};

// Parses an absolute or relative URL. Control characters, spaces in the host, a bad port or a
// malformed percent escape are errors ("parse URL: …"); the error never repeats the text.
Result<URL> ParseURL(std::string_view text);

// What error texts and log records may show of an address: scheme, host (with port) and path.
// User-info, query and fragment are dropped (they carry passwords, signatures and pairing codes),
// as is the rest of an opaque URL ("mailto:…"); text that is not a URL gives "(unparseable address)".
std::string Redacted(std::string_view address);

// Splits "host:port" / "[v6]:port"; false when the text has no port part.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Escapes for a query value: a blank becomes "+", everything but unreserved characters is %XX.
std::string QueryEscape(std::string_view s);
// Escapes one path segment: a blank becomes "%20", "/" and other reserved characters are %XX.
std::string PathEscape(std::string_view s);
// Undoes %XX escapes (and "+" as a blank when `plus_is_space`); malformed escapes are errors.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace sablekit::base
