#include "sablekit/base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sablekit/base/files.h"

namespace sablekit::base {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  Result<void> Write(std::string_view data) override {
    if (fd_.fd < 0) return Fail(Error::FromErrno(EBADF, "write", path_.string()));
    return WriteAll(fd_.fd, data, path_);
  }
  Result<void> Sync() override {
    if (fd_.fd < 0) return Fail(Error::FromErrno(EBADF, "sync", path_.string()));
    if (::fsync(fd_.fd) != 0) return Fail(Error::FromErrno(errno, "sync", path_.string()));
    return {};
  }
  Result<void> Close() override {
    if (fd_.fd < 0) return Fail(Error::FromErrno(EBADF, "close", path_.string()));
    if (::close(fd_.release()) != 0) return Fail(Error::FromErrno(errno, "close", path_.string()));
    return {};
  }

 private:
  Fd fd_;
  fs::path path_;
};

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}

 private:
  Fd fd_;  // closing the description releases its lock
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const fs::path& path, std::size_t max_bytes) override {
    // Non-blocking, so that opening a FIFO does not wait for a writer; reads of a regular file
    // ignore the flag.
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path.string()));
    if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR, "read", path.string()));
    if (!S_ISREG(st.st_mode)) {
      return Fail(Error::WrapAs("read " + path.string() + ": not a regular file", Error::FromErrno(EINVAL, "read")));
    }
    auto too_big = [&] {
      return Fail(Error::WrapAs("read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes",
                                Error::FromErrno(EFBIG, "read")));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // The size can change while the file is read: read at most one byte more than allowed.
    for (;;) {
      std::size_t want = std::min(sizeof buf, max_bytes - out.size() + 1);
      ssize_t n = ::read(f.fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "read", path.string()));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) return too_big();
    }
    return out;
  }

  Result<std::unique_ptr<WritableFile>> Create(const fs::path& path, CreateMode how, unsigned mode) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= how == CreateMode::kExclusive ? O_EXCL : O_TRUNC;
    Fd f(::open(path.c_str(), flags, mode & 07777));
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
    if (::fchmod(f.fd, mode & 07777) != 0) return Fail(Error::FromErrno(errno, "chmod", path.string()));
    return std::make_unique<PosixFile>(f.release(), path);
  }

  Result<void> Rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename", from.string()));
    return {};
  }

  Result<void> Remove(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno == ENOTDIR) errno = EPERM;
    }
    return Fail(Error::FromErrno(errno, "remove", path.string()));
  }

  Result<std::vector<std::string>> List(const fs::path& dir) override {
    Fd f(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", dir.string()));
    DIR* d = ::fdopendir(f.fd);
    if (d == nullptr) return Fail(Error::FromErrno(errno, "list", dir.string()));
    f.release();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno(err, "list", dir.string()));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> MakeDir(const fs::path& dir, unsigned mode) override {
    if (::mkdir(dir.c_str(), mode & 07777) != 0) return Fail(Error::FromErrno(errno, "mkdir", dir.string()));
    if (::chmod(dir.c_str(), mode & 07777) != 0) return Fail(Error::FromErrno(errno, "chmod", dir.string()));
    return {};
  }

  Result<void> SyncDir(const fs::path& dir) override {
    Fd f(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", dir.string()));
    if (::fsync(f.fd) != 0) return Fail(Error::FromErrno(errno, "sync", dir.string()));
    return {};
  }

  Result<FileInfo> Stat(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path.string()));
    return FileInfo{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                    static_cast<unsigned>(st.st_mode & 07777)};
  }

  Result<std::unique_ptr<FileLock>> Lock(const fs::path& path, unsigned mode) override {
    Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
    if (::fchmod(f.fd, mode & 07777) != 0) return Fail(Error::FromErrno(errno, "chmod", path.string()));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    if (::fcntl(f.fd, F_OFD_SETLK, &fl) != 0) {
      int err = errno == EACCES ? EWOULDBLOCK : errno;
      return Fail(Error::FromErrno(err, "lock", path.string()));
    }
    return std::make_unique<PosixLock>(f.release());
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  // Never destroyed, like the process's file system it stands for.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

}  // namespace sablekit::base
