#include "sablekit/base/files.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sablekit/base/random.h"

namespace sablekit::base {

namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes data into a freshly opened file, flushes and closes it; the file is removed on failure.
Result<void> fillAndSync(FileSystem& fsys, const fs::path& path, std::unique_ptr<WritableFile> file,
                         std::string_view data) {
  auto r = file->Write(data);
  if (r) r = file->Sync();
  if (r) r = file->Close();
  if (!r) {
    file.reset();
    (void)fsys.Remove(path);
  }
  return r;
}

// Moves the written temporary file over the target and makes the move durable.
Result<void> replaceWith(FileSystem& fsys, const fs::path& tmp, const fs::path& path) {
  if (auto r = fsys.Rename(tmp, path); !r) {
    (void)fsys.Remove(tmp);
    return r;
  }
  return fsys.SyncDir(folderOf(path));
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path.string()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path, FileSystem& fsys, std::size_t max_bytes) {
  return fsys.ReadFile(path, max_bytes);
}

Result<void> MakeDirs(const fs::path& dir, unsigned mode, FileSystem& fsys) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  fs::path p = dir.lexically_normal();
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();  // trailing separator
  for (; !p.empty(); p = p.parent_path()) {
    auto info = fsys.Stat(p);
    if (info) {
      if (!info->directory) return Fail(Error::FromErrno(ENOTDIR, "mkdir", p.string()));
      break;
    }
    if (!info.error().IsNotExist()) return Fail(info.error());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fsys.MakeDir(*it, mode);
    if (!made && made.error().Code() != std::errc::file_exists) return made;
    // A new folder's name is durable only once its parent is flushed; files written durably
    // into it would otherwise vanish with it in a crash.
    if (made) {
      if (auto r = fsys.SyncDir(folderOf(*it)); !r) return r;
    }
  }
  return {};
}

Result<void> SyncDir(const fs::path& dir, FileSystem& fsys) { return fsys.SyncDir(dir.empty() ? "." : dir); }

Result<void> RemoveAll(const fs::path& path, FileSystem& fsys) {
  // Removing the name first means a link is unlinked, never followed; only a folder that still
  // has entries is listed and emptied.
  auto r = fsys.Remove(path);
  if (r || r.error().IsNotExist()) return {};
  auto code = r.error().Code();
  if (code != std::errc::directory_not_empty && code != std::errc::file_exists) return r;
  auto names = fsys.List(path);
  if (!names) return names.error().IsNotExist() ? Result<void>{} : Fail(names.error());
  for (const auto& name : *names) {
    if (auto sub = RemoveAll(path / name, fsys); !sub) return sub;
  }
  r = fsys.Remove(path);
  if (r || r.error().IsNotExist()) return {};
  return r;
}

Result<void> WriteFile(const fs::path& path, std::string_view data, unsigned mode, FileSystem& fsys) {
  auto file = fsys.Create(path, CreateMode::kTruncate, mode);
  if (!file) return Fail(file.error());
  auto r = (*file)->Write(data);
  if (r) r = (*file)->Sync();
  if (r) r = (*file)->Close();
  return r;
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode, FileSystem& fsys) {
  // A random name that no other writer will pick; a clash with a left-over file only costs a retry.
  for (int attempt = 0;; ++attempt) {
    std::string suffix = ".";
    suffix.append(RandomHex(8)).append(".tmp");
    fs::path tmp = path;
    tmp += suffix;
    auto file = fsys.Create(tmp, CreateMode::kExclusive, mode);
    if (!file) {
      if (file.error().Code() == std::errc::file_exists && attempt < 8) continue;
      return Fail(file.error());
    }
    if (auto r = fillAndSync(fsys, tmp, std::move(*file), data); !r) return r;
    return replaceWith(fsys, tmp, path);
  }
}

Result<void> WriteFileAtomicVia(const fs::path& path, const fs::path& tmp, std::string_view data, unsigned mode,
                                FileSystem& fsys) {
  auto file = fsys.Create(tmp, CreateMode::kTruncate, mode);
  if (!file) return Fail(file.error());
  if (auto r = fillAndSync(fsys, tmp, std::move(*file), data); !r) return r;
  return replaceWith(fsys, tmp, path);
}

}  // namespace sablekit::base
