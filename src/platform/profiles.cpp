/*
 * Reads user accounts from a password-format file or from the system password database, turning
 * each entry into a UserAccount, and reads a user's file only after checking its type, owner and
 * size. UserProfiles and LookupUser both build accounts through fromEntry, and only UserProfiles
 * gives it a root to place home folders under. GroupsOf takes an account from either and asks for
 * its group list, growing its buffer until the list fits. ReadUserFile checks the opened
 * descriptor before reading anything, then counts the bytes again as it reads.
 */
#include "src/platform/profiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// Copies a passwd entry's fields, turning null strings into empty ones. With a root, the home
// loses its leading '/' and is joined under the root: root "/t/root" and home "/home/ann" give
// "/t/root/home/ann". An empty home stays empty rather than becoming the root itself.
UserAccount fromEntry(const passwd& pw, const fs::path& root) {
  UserAccount a;
  a.name = pw.pw_name != nullptr ? pw.pw_name : "";
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  std::string home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (!root.empty() && !home.empty()) {
    a.home = root / fs::path(home).relative_path();
  } else {
    a.home = home;
  }
  a.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return a;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

base::Result<std::vector<UserAccount>> UserProfiles(const ProfileSource& source) {
  std::vector<UserAccount> out;
  // Keyed on (uid, home text), so a second name line with the same uid and folder, such as another
  // name for uid 1000 at /home/ann, is dropped and the first line's name is kept.
  std::set<std::pair<uid_t, std::string>> seen;
  auto add = [&](const passwd& pw) {
    // Entries without a home field are skipped before deduplication, so they never reach the
    // output.
    if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return;
    UserAccount a = fromEntry(pw, source.root);
    if (seen.emplace(a.uid, a.home.string()).second) out.push_back(std::move(a));
  };
  // One 16 KiB buffer holds the strings of the current entry, and fromEntry copies them out before
  // the next read reuses it. An entry longer than that makes the read fail with ERANGE, which is
  // returned as an error.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  if (!source.passwdFile.empty()) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(source.passwdFile.c_str(), "re"));
    // A missing or unopenable file is an error, not an empty list.
    if (!f) return base::Fail(base::Error::FromErrno(errno, "open", source.passwdFile.string()));
    int err;
    while ((err = ::fgetpwent_r(f.get(), &pw, buf.data(), buf.size(), &got)) == 0 && got != nullptr) add(pw);
    // The reentrant walk reports its end with ENOENT, so only other codes count as failures. A
    // failure part way through discards the accounts read so far.
    if (err != 0 && err != ENOENT) return base::Fail(base::Error::FromErrno(err, "read", source.passwdFile.string()));
    return out;
  }
  // The database's walk is one per process; the lock keeps two walkers from sharing it.
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setpwent();
  int err;
  while ((err = ::getpwent_r(&pw, buf.data(), buf.size(), &got)) == 0 && got != nullptr) add(pw);
  ::endpwent();
  // endpwent has already run at this point, so the walk is closed on the error path too.
  if (err != 0 && err != ENOENT) return base::Fail(base::Error::FromErrno(err, "read the password database"));
  return out;
}

base::Result<UserAccount> LookupUser(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &got);
  // getpwuid_r leaves got null both when the uid has no entry and when the lookup fails. A nonzero
  // err marks the failure; zero means there is no such user.
  if (got == nullptr) {
    if (err != 0) return base::Fail(base::Error::FromErrno(err, "look up user", std::to_string(uid)));
    return base::Fail("look up user " + std::to_string(uid) + ": no such user");
  }
  // With an empty root, the home stays as stored in the database.
  return fromEntry(pw, {});
}

base::Result<std::vector<gid_t>> GroupsOf(const UserAccount& user) {
  // When the list does not fit, getgrouplist returns -1 and sets count to the number needed. The
  // next try is sized to that, or quadrupled when count did not grow. With 50 groups, the first
  // try of 32 fails, count becomes 50, and the second try fits.
  int n = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    int count = n;
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    n = count > n ? count : n * 4;
  }
  return base::Fail("groups of " + user.name + ": too many");
}

base::Result<UserFile> ReadUserFile(const fs::path& path, uid_t owner, std::size_t maxBytes) {
  // O_NOFOLLOW refuses a link as the last path step, and O_NONBLOCK keeps the open from blocking
  // on a FIFO that has no writer. Every check below uses this descriptor, so the checks and the
  // read concern the same file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path.string()));
  // A FIFO, folder or device gets through the open but stops here.
  if (!S_ISREG(st.st_mode)) return base::Fail(path.string() + " is not a regular file");
  if (st.st_uid != owner) {
    return base::Fail(path.string() + " belongs to user " + std::to_string(st.st_uid) + ", not " +
                      std::to_string(owner));
  }
  // The size is checked before reading, so a larger file is refused unread.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return base::Fail(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  UserFile f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  // The modification time keeps its nanoseconds: the seconds and nanoseconds are summed, then cast
  // to WallTime's tick.
  f.modified = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path.string()));
    }
    if (n == 0) break;
    f.content.append(buf, static_cast<std::size_t>(n));
    // The bytes are counted again because the file can grow after fstat. The size field still
    // holds the fstat value, not the count of bytes read.
    if (f.content.size() > maxBytes)
      return base::Fail(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  return f;
}

}  // namespace quillpost::platform
