// What happens to one taken file: a new document (or the one its shortcut names), the bytes in the
// upload queue, then delete / shortcut / open as the folder asks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sablekit/pipeline/tokens.h"
#include "src/watch/shortcut.h"
#include "src/watch/watcher.h"

namespace quillpost::watch {

namespace {

// The most full text stored with a document.
constexpr std::size_t kMaxFullText = 800'000;
// Tries at deleting a file after its upload, a second apart.
constexpr int kDeleteTries = 10;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Base name and extension (from the last "."), split.
std::pair<std::string, std::string> splitName(const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Cut at a character boundary, so the text stays valid UTF-8 for the server.
std::string cutText(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// The system's table of extensions (without ".") to MIME types, read once.
const std::map<std::string, std::string>& systemTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t = {
        {"css", "text/css; charset=utf-8"},
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"wasm", "application/wasm"},
        {"webp", "image/webp"},
        {"xml", "text/xml; charset=utf-8"},
    };
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(lower(ext), type);
    }
    return t;
  }();
  return table;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ContentType(const std::string& path) {
  auto [stem, ext] = splitName(path);
  ext = lower(ext);
  if (auto t = sablekit::uploads::ContentType("x" + ext); !t.empty()) return t;
  if (ext.size() > 1) {
    const auto& table = systemTypes();
    if (auto it = table.find(ext.substr(1)); it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

base::Result<void> Watcher::upload(const base::Context& ctx, vtm::Client& client, const Config& cfg,
                                   const std::string& path, const std::string& bytes, std::int64_t target,
                                   const std::string& origin, const Stamp& stamp) {
  EnqueueFn enqueue = Queue ? Queue() : EnqueueFn{};
  if (!enqueue) return base::Fail("not signed in");

  auto [stem, ext] = splitName(path);
  ext = lower(ext);
  vtm::Document doc;
  doc.ID = target;

  if ((cfg.DecodeBarcode || cfg.DecodeBarcodes) && target == 0) {
    auto handled = barcodes(ctx, client, cfg, path, ext, bytes, doc, origin, stamp);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) return {};
  }

  std::int64_t pages = 0;
  if (ext == ".pdf") {
    pages = PDF ? pdf::PageCount(*PDF, bytes) : pdf::LegacyPageCount(bytes);
    if (cfg.ExtractPdfText && doc.FT.empty() && PDF) {
      if (auto text = pdf::Text(*PDF, bytes)) doc.FT = cutText(sablekit::pipeline::Tokenize(*text), kMaxFullText);
    }
  }
  if (doc.Type == 0) doc.Type = cfg.SetForm;
  if (doc.Store == 0) doc.Store = cfg.SetStore;

  if (cfg.SyncDir && doc.Folder == 0) {
    namespace fs = std::filesystem;
    auto rel =
        fs::path(path).parent_path().lexically_normal().lexically_relative(fs::path(cfg.Path).lexically_normal());
    std::string r = rel.generic_string();
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (!r.empty() && r != "." && !r.starts_with("..")) {
      auto folder = client.FolderByPath(ctx, r);
      if (!folder) return std::unexpected(folder.error());
      doc.Folder = *folder;
    }
  }

  const std::string name = stem + ext;
  if (doc.ID == 0) {
    doc.Name = name;
    auto id = client.CreateDocument(ctx, doc);
    if (!id) return std::unexpected(id.error());
    doc.ID = *id;
  }

  sablekit::uploads::Data data;
  data.Document = doc.ID;
  data.Name = name;
  data.ContentType = ContentType(path);
  data.Bytes = bytes;
  data.Pages = pages;
  if (auto queued = enqueue(ctx, data); !queued) return std::unexpected(queued.error());

  after(ctx, path, cfg, doc.ID, origin, stamp);
  return {};
}

void Watcher::after(const base::Context& ctx, const std::string& path, const Config& cfg, std::int64_t doc,
                    const std::string& origin, const Stamp& stamp) {
  if (cfg.DeleteOnSync) {
    for (int i = 0; i < kDeleteTries; ++i) {
      auto now = StampOf(path);
      if (!now) {
        if (now.error().IsNotExist()) break;
      } else if (*now != stamp) {
        // Changed since it was read: the new content is not on the server, so the file stays.
        break;
      }
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) break;
      if (i + 1 < kDeleteTries && !clock_.Sleep(ctx, std::chrono::seconds(1))) break;
    }
  }
  if (cfg.CreateShortcut && exists(path)) (void)WriteShortcut(ShortcutPath(path), DocumentAddress(origin, doc));
  if (cfg.OpenOnSync && OpenURL) (void)OpenURL(DocumentAddress(origin, doc));
}

}  // namespace quillpost::watch
