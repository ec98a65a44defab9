#include "sablekit/applog/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sablekit/base/files.h"

namespace sablekit::applog {

namespace fs = std::filesystem;

namespace {

struct Opened {
  int fd;
  std::int64_t size;
};

base::Result<Opened> openForAppend(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "stat", path.string()));
  }
  // The umask may have narrowed the mode of a new file; an existing one is made owner-only too.
  (void)::fchmod(fd, 0600);
  return Opened{fd, static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

base::Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(fs::path path, std::int64_t limit) {
  auto opened = openForAppend(path);
  if (!opened) return base::Fail(opened.error());
  return std::make_shared<RotatingFile>(std::move(path), limit, opened->fd, opened->size);
}

RotatingFile::~RotatingFile() { Close(); }

base::Result<void> RotatingFile::reopenLocked() {
  auto opened = openForAppend(path_);
  if (!opened) return base::Fail(opened.error());
  fd_ = opened->fd;
  size_ = opened->size;
  return {};
}

base::Result<void> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error::FromErrno(EPIPE, "write", path_.string()));
  if (fd_ < 0) {
    if (auto r = reopenLocked(); !r) return r;
  }
  auto len = static_cast<std::int64_t>(data.size());
  if (size_ > 0 && size_ + len > limit_) {
    ::close(fd_);
    fd_ = -1;
    fs::path older = path_;
    older += ".1";
    // rename replaces the older file in one step. When it fails the log is kept and appended to:
    // the next write tries the rotation again, and no line is thrown away.
    (void)::rename(path_.c_str(), older.c_str());
    if (auto r = reopenLocked(); !r) return r;
  }
  auto written = base::WriteAll(fd_, data, path_);
  // A short write still moved the file on; counting the whole record errs towards rotating early.
  size_ += len;
  return written;
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

}  // namespace sablekit::applog
