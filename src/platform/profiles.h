// User accounts and their profile folders, from the password database, and the careful reading
// of files in another user's profile that a privileged program does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace quillpost::platform {

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // the profile folder
  std::string shell;
};

// Where the accounts come from.
struct ProfileSource {
  // A file in the password file's format; "" reads the system's password database.
  std::filesystem::path passwdFile;
  // When set, every home folder is taken inside this folder (as if it were the root), so tests
  // can lay out profiles of their own.
  std::filesystem::path root;
};

// Every account with a home folder, each (user, folder) once, in the database's order.
sablekit::base::Result<std::vector<UserAccount>> UserProfiles(const ProfileSource& source = {});

// The account of `uid` in the system's password database, with its supplementary groups.
sablekit::base::Result<UserAccount> LookupUser(uid_t uid);
sablekit::base::Result<std::vector<gid_t>> GroupsOf(const UserAccount& user);

// A file in a user's profile as a privileged reader sees it.
struct UserFile {
  std::string content;
  sablekit::base::WallTime modified;
  std::uint64_t size = 0;
};

// Opens `path` without following a link in its last step and without waiting on a FIFO, and
// reads it only when it is a regular file owned by `owner` of at most `maxBytes` (a larger one
// is an error, unread). A user can thus never make a privileged reader read another's file.
sablekit::base::Result<UserFile> ReadUserFile(const std::filesystem::path& path, uid_t owner, std::size_t maxBytes);

}  // namespace quillpost::platform
