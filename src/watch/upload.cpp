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

#include "sablekit/base/files.h"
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

std::string UploadName(const std::string& path) {
  auto [stem, ext] = splitName(path);
  return stem + lower(ext);
}

base::Result<std::string> Watcher::pageBytes(const std::string& path) const {
  auto bytes = base::ReadFile(path, base::DefaultFileSystem(), pdf::kMaxInputBytes);
  if (!bytes) return base::Fail(bytes.error());
  return bytes;
}

base::Result<void> Watcher::enqueue(const base::Context& ctx, const std::string& path, const Stamp& stamp,
                                    std::int64_t doc, const std::string& name, std::int64_t pages) {
  const std::map<std::string, std::string> meta = {
      {std::string(sablekit::uploads::kSourceMeta), FileSource(path, stamp)}};
  if (FileEnqueueFn file = QueueFile ? QueueFile() : FileEnqueueFn{}) {
    // The queue copies the file and checks that it did not change meanwhile; the watched file
    // itself stays until the folder asks for its deletion. Name and type are the folder's own,
    // so that every kind of file is filed, not only those the queue knows by extension.
    sablekit::uploads::Request request{.Document = doc,
                                       .Path = path,
                                       .Replace = false,
                                       .DoNotDelete = true,
                                       .Meta = meta,
                                       .Name = name,
                                       .ContentType = ContentType(path)};
    if (auto queued = file(ctx, request); !queued) return base::Fail(queued.error());
    return {};
  }
  EnqueueFn bytesQueue = Queue ? Queue() : EnqueueFn{};
  if (!bytesQueue) return base::Fail("not signed in");
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  sablekit::uploads::Data data;
  data.Document = doc;
  data.Name = name;
  data.ContentType = ContentType(path);
  data.Bytes = std::move(*bytes);
  data.Pages = pages;
  data.Meta = meta;
  if (auto queued = bytesQueue(ctx, data); !queued) return base::Fail(queued.error());
  return {};
}

base::Result<void> Watcher::upload(const base::Context& ctx, vtm::Client& client, const Config& cfg,
                                   const std::string& path, const Take& take, const std::string& origin,
                                   const Stamp& stamp) {
  if (!(Queue && Queue()) && !(QueueFile && QueueFile())) return base::Fail("not signed in");
  // Before any document is made: a file the queue refuses for want of disk space is tried again
  // later, with nothing left on the server meanwhile.
  if (Room) {
    if (auto r = Room(static_cast<std::uint64_t>(stamp.Size)); !r) return r;
  }

  auto [stem, ext] = splitName(path);
  ext = lower(ext);
  vtm::Document doc;
  doc.ID = take.target > 0 ? take.target : take.known;
  auto clearShortcut = [&] {
    if (take.clearShortcut) ::unlink(ShortcutPath(path).c_str());
  };

  if ((cfg.DecodeBarcode || cfg.DecodeBarcodes) && doc.ID == 0) {
    auto handled = barcodes(ctx, client, cfg, path, ext, doc, origin, stamp, take.parts);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) {
      clearShortcut();
      return {};
    }
  }

  // Pages and text come from the render child, which reads at most pdf::kMaxInputBytes: a larger
  // PDF goes without text. A file queued by path has its pages counted by the queue as it is
  // copied; the text goes with a new document only.
  const bool asBytes = !(QueueFile && QueueFile());
  const bool wantText = cfg.ExtractPdfText && doc.ID == 0;
  std::int64_t pages = 0;
  if (ext == ".pdf" && PDF && (asBytes || wantText)) {
    if (auto bytes = pageBytes(path)) {
      if (asBytes) pages = pdf::PageCount(ctx, *PDF, *bytes);
      if (wantText && doc.FT.empty()) {
        if (auto text = pdf::Text(ctx, *PDF, *bytes)) doc.FT = cutText(sablekit::pipeline::Tokenize(*text), kMaxFullText);
      }
    }
  }
  if (doc.Type == 0) doc.Type = cfg.SetForm;
  if (doc.Store == 0) doc.Store = cfg.SetStore;

  if (cfg.SyncDir && doc.Folder == 0 && doc.ID == 0) {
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

  const std::string name = UploadName(path);
  if (doc.ID == 0) {
    doc.Name = name;
    auto id = client.CreateDocument(ctx, doc);
    if (!id) return std::unexpected(id.error());
    doc.ID = *id;
  }

  // Recorded before the queue's commit: after a crash the start looks for the job, so the file
  // is neither queued twice nor given a second document. Not recorded, not queued.
  Entry entry{stamp, doc.ID, Phase::kQueuing};
  if (auto r = record(path, entry); !r) return r;
  if (auto r = enqueue(ctx, path, stamp, doc.ID, name, pages); !r) {
    entry.phase = Phase::kCreated;
    (void)record(path, entry);
    return r;
  }
  entry.phase = Phase::kDone;
  (void)record(path, entry);
  clearShortcut();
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
  if (cfg.CreateShortcut && exists(path)) (void)WriteShortcut(ShortcutPath(path), DocumentAddress(origin, doc), iconFile_);
  if (cfg.OpenOnSync && OpenURL) (void)OpenURL(DocumentAddress(origin, doc));
}

}  // namespace quillpost::watch
