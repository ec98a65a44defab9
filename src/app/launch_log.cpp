#include "src/app/launch_log.h"

#include "sablekit/base/url.h"

namespace quillpost::app {

namespace base = sablekit::base;

namespace {

// The program's own link forms: "https://<host>/quillpost/pair#<code>" and
// "vantorium-quillpost://pair?code=<code>&host=<host>".
constexpr std::string_view kWebLinkPath = "/quillpost/pair";
constexpr std::string_view kAppLinkScheme = "vantorium-quillpost";
constexpr std::string_view kAppLinkHost = "pair";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string LoggedArgument(std::string_view arg) {
  auto url = base::ParseURL(arg);
  if (!url) return base::Redacted(arg);  // says "unparseable" and nothing of the text
  if (url->scheme.empty()) return "(not a link)";
  if (!url->opaque.empty()) return base::Redacted(arg);  // "scheme:…"
  if (url->scheme == kAppLinkScheme) {
    // Only the program's own host part is shown: anything else there may be a code.
    if (!equalFold(url->host, kAppLinkHost)) return std::string(kAppLinkScheme) + "://…";
    if (url->raw_path.empty() || url->raw_path == "/") return base::Redacted(arg);
  } else if ((url->scheme == "https" || url->scheme == "http") && url->raw_path == kWebLinkPath) {
    return base::Redacted(arg);
  }
  return url->scheme + "://" + url->host;
}

std::vector<sablekit::log::Attr> LaunchAttrs(const std::vector<std::string>& args) {
  std::vector<sablekit::log::Attr> attrs = {{"count", args.size()}};
  for (std::size_t i = 0; i < args.size(); ++i) attrs.push_back({"arg" + std::to_string(i), LoggedArgument(args[i])});
  return attrs;
}

}  // namespace quillpost::app
