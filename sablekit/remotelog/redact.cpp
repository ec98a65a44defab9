#include <algorithm>
#include <cctype>

#include "sablekit/base/url.h"
#include "sablekit/remotelog/remotelog.h"

namespace sablekit::remotelog {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool endsAddress(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '<' || c == '>'; }

std::string reduceAddress(std::string_view address) {
  auto url = base::ParseURL(address);
  if (!url || url->host.empty()) return "[redacted URL]";
  url->userinfo.reset();
  url->raw_query.clear();
  url->force_query = false;
  url->fragment.clear();
  return url->String();
}

}  // namespace

std::string_view LevelWord(log::Level level) {
  if (level >= log::LevelError) return "error";
  if (level >= log::LevelWarn) return "warn";
  if (level >= log::LevelInfo) return "info";
  return "debug";
}

std::string UserAgent(std::string_view product, std::string_view version) {
  if (product.ends_with(".exe")) product.remove_suffix(4);
  if (product.ends_with(".app")) product.remove_suffix(4);
  return std::string(product) + "/" + std::string(version);
}

std::string Redact(std::string_view text, std::string_view token) {
  std::string s(text);
  if (!token.empty()) {
    for (auto at = s.find(token); at != std::string::npos; at = s.find(token, at + 10))
      s.replace(at, token.size(), "[redacted]");
  }
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = std::string_view(s).substr(i);
    if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) {
      std::size_t end = i;
      while (end < s.size() && !endsAddress(s[end])) ++end;
      out += reduceAddress(std::string_view(s).substr(i, end - i));
      i = end;
      continue;
    }
    out += s[i++];
  }
  return out;
}

void Notice(const log::Logger* logger, std::string message, std::vector<log::Attr> attrs) {
  if (logger) {
    logger->Notice(std::move(message), std::move(attrs));
  } else {
    log::Default().Notice(std::move(message), std::move(attrs));
  }
}

}  // namespace sablekit::remotelog
