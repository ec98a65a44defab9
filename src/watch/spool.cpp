/*
 * Keeps byte pieces in an unnamed temporary file. Add writes each piece at the current end and
 * records its offset and length. Get reads a piece back by index with positioned reads, so pieces
 * come back in any order without a shared file offset. Open must succeed before either is used,
 * and a moved-from spool holds fd -1 and closes nothing.
 */
#include "src/watch/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillpost::watch {

namespace base = sablekit::base;

base::Result<Spool> Spool::Open() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // This is the fallback when O_TMPFILE is refused. mkostemp fills in the XXXXXX of name, and the
  // immediate unlink leaves only the open descriptor.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/quillpost-pages.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "page spool", dir));
  // Set, not left to the umask: the pages are the user's documents.
  ::fchmod(fd, 0600);
  return Spool(fd);
}

Spool::Spool(Spool&& o) noexcept : fd_(o.fd_), end_(o.end_), pieces_(std::move(o.pieces_)) { o.fd_ = -1; }

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    end_ = o.end_;
    pieces_ = std::move(o.pieces_);
  }
  return *this;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> Spool::Add(std::string_view bytes) {
  off_t at = end_;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd_, rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::FromErrno(n < 0 ? errno : EIO, "page spool"));
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  // The piece is recorded only after all its bytes are written. A failed Add leaves the index and
  // end_ unchanged, and its partial bytes are overwritten by the next Add.
  pieces_.emplace_back(end_, bytes.size());
  end_ = at;
  return {};
}

base::Result<std::string> Spool::Get(std::size_t i) const {
  if (i >= pieces_.size()) return base::Fail("page spool: no piece " + std::to_string(i));
  auto [at, size] = pieces_[i];
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out.data() + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::FromErrno(n < 0 ? errno : EIO, "page spool"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace quillpost::watch
