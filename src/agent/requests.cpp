// The small requests: capabilities, scanners and their settings, user settings, folder listing,
// documents and the page-cache purge.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "src/agent/agent.h"
#include "src/platform/identity.h"

namespace quillpost::agent {

namespace fs = std::filesystem;

namespace {

// Configuration keys handled specially: pages can neither see nor set the first two, and the
// session entry is shown only to its own server.
constexpr const char* kAllowedOrigins = "AllowedOrigins";
constexpr const char* kPairings = "Pairings";
constexpr const char* kSession = "Session";

}  // namespace

// OCR is reported only when an OCR engine is installed.
Capabilities Agent::Capabilities() const {
  return agent::Capabilities{.Platform = std::string(platform::kOS),
                             .Version = Version,
                             .Decoder = "zxing-cpp",
                             .WatchFolders = true,
                             .Import = true,
                             .DriverUI = true,
                             .OCR = OCR != nullptr,
                             .PageViews = true};
}

base::Result<std::vector<scan::Device>> Agent::Scanners(const base::Context& ctx) {
  // Without a scanning back end, listing scanners and reading device properties both fail with
  // NotSupported.
  if (Backend == nullptr) return base::Fail(scan::NotSupported());
  return Backend->List(ctx);
}

base::Result<std::vector<scan::Prop>> Agent::DeviceProps(const base::Context& ctx, const std::string& device) {
  if (Backend == nullptr) return base::Fail(scan::NotSupported());
  return Backend->Props(ctx, device);
}

scan::Settings Agent::DeviceSettings(const std::string& device) const {
  scan::Settings s;
  // A missing entry and one that does not parse as settings both give default settings.
  if (!Config->GetJSON("Device:" + device, s)) return scan::Settings{};
  return s;
}

base::Result<void> Agent::SetDeviceSettings(const std::string& device, const scan::Settings& settings) {
  base::OrderedJson j = settings;
  return Config->Set("Device:" + device, base::Marshal(j));
}

// An empty key returns every visible entry; any other key returns a one-entry map whose value is
// "" when the key is missing or hidden.
std::map<std::string, std::string> Agent::UserConfig(std::string_view callerOrigin, const std::string& key) const {
  auto all = Config->All();
  all.erase(kAllowedOrigins);
  all.erase(kPairings);
  // The remembered credential goes only to a page of the server it belongs to.
  if (auto it = all.find(kSession); it != all.end()) {
    StoredSession stored;
    // The session entry is dropped when its record cannot be read, as well as when its base URL's
    // origin differs from the caller's.
    if (!Config->GetJSON(kSession, stored) || originOf(stored.BaseUrl) != session::Origin(callerOrigin)) {
      all.erase(it);
    }
  }
  if (key.empty()) return all;
  auto it = all.find(key);
  return {{key, it == all.end() ? "" : it->second}};
}

base::Result<void> Agent::SetUserConfig(std::string_view callerOrigin, const std::string& key,
                                        const std::string& value) {
  if (key == kAllowedOrigins) {
    return base::Fail(UserError::Make("AllowedOrigins can only be changed in the Quillpost settings"));
  }
  if (key == kPairings) return base::Fail(UserError::Make("Pairings can only be changed in the Quillpost settings"));
  if (key == kSession) {
    const std::string caller = session::Origin(callerOrigin);
    // A page may replace or clear only its own server's remembered sign-in.
    StoredSession current;
    // A remembered sign-in of another server blocks this page from both replacing and clearing it.
    if (Config->GetJSON(kSession, current) && originOf(current.BaseUrl) != caller) {
      return base::Fail(UserError::Make("invalid session"));
    }
    // An empty value clears the sign-in, so only the check on the existing record applies to it.
    if (!value.empty()) {
      StoredSession stored;
      auto parsed = base::ParseJson(value);
      bool ok = parsed.has_value();
      if (ok) {
        try {
          // JSON null gives a default record, whose base URL must still match the caller's origin
          // below.
          stored = parsed->is_null() ? StoredSession{} : parsed->get<StoredSession>();
        } catch (const std::exception&) {
          ok = false;
        }
      }
      // Bad JSON, a record of the wrong shape and a foreign origin all give the same "invalid
      // session" error.
      if (!ok || originOf(stored.BaseUrl) != caller) return base::Fail(UserError::Make("invalid session"));
    }
  }
  // OnConfig hears only about values that were actually stored; refusals and store failures are
  // not reported.
  if (auto r = Config->Set(key, value); !r) return r;
  if (OnConfig) OnConfig(key, value);
  return {};
}

base::Result<base::Json> Agent::GetDocument(const base::Context& ctx, std::int64_t id) const {
  auto s = Session();
  // Fails with a user-facing error when there is no session, before any request is sent.
  if (!s) return base::Fail(UserError::Make(std::string(kNotSignedInText)));
  base::Json answer;
  if (auto r = s->Call(ctx, "GET", "documents/" + std::to_string(id), nullptr, &answer); !r) {
    return base::Fail(r.error());
  }
  return answer;
}

void Agent::RunCachePurge(const base::Context& ctx) {
  if (CacheDir.empty()) return;
  // Purges once at once, then again after each kPurgeEvery until Sleep returns false when ctx
  // ends.
  do {
    PurgeCache(CacheDir, kCacheMaxAge, clock());
  } while (clock().Sleep(ctx, kPurgeEvery));
}

// "%HOME%" stands for the HOME variable; an unset HOME, like an empty folder name, yields the
// single root entry.
std::vector<DirEntry> ListDir(const std::string& folder) {
  std::string dir = folder;
  if (dir == "%HOME%") {
    const char* home = std::getenv("HOME");
    dir = home != nullptr ? home : "";
  }
  // This platform has one root where Windows has drive letters.
  if (dir.empty()) return {DirEntry{"/", "/", "folder"}};

  std::vector<DirEntry> folders, files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened gives an empty list, and an error partway through stops the
  // listing with the entries read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string path = (fs::path(dir) / name).string();
    std::error_code type_ec;
    // An entry whose type cannot be read counts as a file.
    if (it->is_directory(type_ec)) {
      // Folders without access are left out.
      if (::access(path.c_str(), R_OK | X_OK) == 0) folders.push_back({name, path, "folder"});
    } else {
      files.push_back({name, path, "file"});
    }
  }
  // Byte-wise comparison, so capitals sort first: "Y" comes before "closed" and "z". Folders are
  // listed before files.
  auto byName = [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  folders.insert(folders.end(), files.begin(), files.end());
  return folders;
}

// Removes cached pages whose modification time is more than maxAge before clock.Now(); every error
// is ignored.
void PurgeCache(const fs::path& folder, base::Duration maxAge, base::Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const auto now = clock.Now();
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("Scan-") || !name.ends_with(".jpg")) continue;
    struct ::stat st {};
    // lstat with S_ISREG leaves symbolic links and other non-regular entries in place.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // The comparison is strict, so a file exactly maxAge old is kept.
    if (now - mtime > maxAge) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace quillpost::agent
