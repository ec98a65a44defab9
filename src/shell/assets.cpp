/*
 * Builds a request handler that serves files from an embedded map under a root prefix, choosing
 * each response's content type from the file extension. When the root has no index.html, the
 * handler answers every path with a fixed "not built" page.
 */
#include "src/shell/assets.h"

namespace quillpost::shell {

namespace {

constexpr std::string_view kNotBuilt =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillpost</title></head><body>"
    "<h1>Settings UI not built</h1>"
    "<p>Build the program with CMake from the source tree; the page's files in frontend/ are embedded then.</p>"
    "</body></html>";

// The extension is the text from the last dot, so "a.min.js" maps to ".js" and a name without a
// dot gets the octet-stream type.
std::string typeOf(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

AssetHandler ServeTree(const std::map<std::string, std::string_view>& files, std::string root) {
  if (!files.contains(root + "/index.html")) {
    // Answers every path, including unknown ones, with status 200 and the fallback page.
    return [](const std::string&) { return Asset{200, "text/html; charset=utf-8", std::string(kNotBuilt)}; };
  }
  // The map is captured by reference, so it has to outlive the returned handler.
  return [&files, root](const std::string& path) {
    std::string name(1, '/');
    name += path.empty() || path == "/" ? std::string_view("index.html") : std::string_view(path);
    // A leading slash in the path would give "//", so one is dropped: both "app.js" and "/app.js"
    // become "/app.js".
    if (name.size() > 1 && name[1] == '/') name.erase(0, 1);
    // Any ".." in the name is rejected, including one inside a filename such as "a..b.js".
    if (name.find("..") != std::string::npos) return Asset{404, "text/plain; charset=utf-8", "not found"};
    auto it = files.find(root + name);
    if (it == files.end()) return Asset{404, "text/plain; charset=utf-8", "not found"};
    return Asset{200, typeOf(name), std::string(it->second)};
  };
}

}  // namespace quillpost::shell
