#include "sablekit/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sablekit::base {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<void> writeAndSync(const fs::path& path, std::string_view data, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  if (::fchmod(f.fd, mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path.string()));
  if (auto r = WriteAll(f.fd, data, path); !r) return r;
  if (::fsync(f.fd) != 0) return Fail(Error::FromErrno(errno, "sync", path.string()));
  if (::close(f.release()) != 0) return Fail(Error::FromErrno(errno, "close", path.string()));
  return {};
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

Result<std::string> ReadFile(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> MakeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  fs::path p = dir.lexically_normal();
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();  // trailing separator
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir", p.string()));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir", it->string()));
    }
    ::chmod(it->c_str(), mode);
  }
  return {};
}

Result<void> SyncDir(const fs::path& dir) {
  Fd f{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", dir.string()));
  if (::fsync(f.fd) != 0) return Fail(Error::FromErrno(errno, "sync", dir.string()));
  return {};
}

Result<void> WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  return writeAndSync(path, data, mode);
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto r = writeAndSync(tmp, data, mode); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error::FromErrno(errno, "rename", tmp.string());
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return SyncDir(path.parent_path());
}

}  // namespace sablekit::base
