/*
 * Installs a bundle by downloading its archive, unpacking only the entries the bundle allows into
 * a staging folder, checking the staged files, and swapping them in for the installed folder.
 * Ensure drives this path under one mutex: it repairs a half-finished swap, returns early when the
 * installed folder checks out, and otherwise runs download, unpack, CheckFolder and swapIn in that
 * order. The staging, aside and download paths all derive from the folder name, so leftovers are
 * found again on the next call. Failures are timestamped in failed_ for RetryAfter.
 */
#include "src/deps/installer.h"
#include "src/deps/installer_internal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "sablekit/base/files.h"
#include "sablekit/base/filesystem.h"
#include "src/platform/signature.h"

namespace quillpost::deps {

namespace base = sablekit::base;
namespace session = sablekit::session;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Each byte becomes two lower-case digits, high nibble first: 0x3f gives "3f".
std::string hex(const unsigned char* data, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Makes an archive entry name printable inside an error message: quotes and backslashes get a
// backslash, and control characters become \x escapes, so a newline prints as \x0a.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Turns backslashes into slashes first, so "..\a" is judged as "../a", then refuses absolute names
// and any colon before normalising. For example "a/./b/../c.dll" becomes "a/c.dll", while
// "a/../../b" normalises to "../b" and is refused.
std::string CleanEntryName(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) return "";
  std::string clean = fs::path(name).lexically_normal().generic_string();
  // Refuses a name that normalises to the folder itself, as "a/.." does by giving ".", and any
  // name that climbs out of the folder.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return "";
  return clean;
}

namespace {

// Exchanges two folders in one step; falls back to two renames where the file system cannot.
base::Result<void> swapIn(const fs::path& staging, const fs::path& folder, const fs::path& aside) {
  // Succeeds only when no installed folder exists yet, as on a first installation.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return {};
  // When an installed folder is present, the two are exchanged in one step, so readers see either
  // the old files or the new ones.
  if (errno == EEXIST && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
    // The old files are now in the staging folder.
    return base::RemoveAll(staging);
  }
  // Only flags the file system or kernel does not support fall through to the two-rename path; any
  // other error stops here.
  if (errno != EINVAL && errno != ENOSYS) return base::Fail(base::Error::FromErrno(errno, "rename", staging.string()));
  // ENOENT means nothing was installed, so nothing needs moving aside. A crash after this rename
  // leaves the old files in aside, and Ensure restores them on its next call.
  if (::rename(folder.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "rename", folder.string()));
  }
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", staging.string()));
  }
  return base::RemoveAll(aside);
}

}  // namespace

std::string Bundle::FolderName() const {
  if (!Dir.empty()) return Dir;
  if (Zip.ends_with(".zip")) return Zip.substr(0, Zip.size() - 4);
  return Zip;
}

base::Result<std::string> FileSHA256(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a special file, such as a FIFO placed under a listed
  // name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(kChunk, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "read", path.string()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // SHA-256 yields 32 bytes, so the result is 64 hex digits, in the same form as the values in
  // Bundle::Files.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return hex(digest, len);
}

// Stops at the first failing file, in the map's sorted order. An empty digest only requires a
// regular file and leaves the content to Verify, which runs once every listed file has passed.
// Files that are present but not listed are never looked at here; unpack keeps them out.
base::Result<void> CheckFolder(const fs::path& folder, const Bundle& bundle) {
  for (const auto& [rel, want] : bundle.Files) {
    fs::path path = folder / rel;
    if (want.empty()) {
      auto info = base::DefaultFileSystem().Stat(path);
      if (!info) return base::Fail(info.error());
      if (!info->regular) return base::Fail(path.string() + " is not a regular file");
      continue;
    }
    auto got = FileSHA256(path);
    if (!got) return base::Fail(got.error());
    if (*got != want) return base::Fail(rel + ": unexpected SHA-256 " + *got);
  }
  if (bundle.Verify) return bundle.Verify(folder);
  return {};
}

base::Result<void> VerifySigned(const fs::path& file, std::string_view subject, std::string_view trusted_pem) {
  return platform::VerifySigned(file, subject, trusted_pem);
}

// Holding mu_ for the whole call makes a concurrent caller wait. It then takes the CheckFolder
// fast path instead of downloading again.
base::Result<fs::path> Installer::Ensure(const base::Context& ctx, const Bundle& bundle) {
  std::lock_guard lock(mu_);
  const std::string name = bundle.FolderName();
  const fs::path folder = Dir / name;
  const fs::path staging = Dir / (name + ".new");
  const fs::path aside = Dir / (name + ".old");

  // A swap cut short by a crash on a file system without atomic exchange left the old folder aside.
  std::error_code ec;
  // Moves the aside folder back only when the installed one is missing, so a complete installation
  // is never replaced by an older copy.
  if (!fs::exists(folder, ec) && fs::exists(aside, ec)) (void)::rename(aside.c_str(), folder.c_str());

  // The fast path needs no network: an intact folder is returned even while a retry limit is in
  // force.
  if (CheckFolder(folder, bundle)) {
    (void)base::RemoveAll(staging);  // left by a crash after the swap; holds only old files
    (void)base::RemoveAll(aside);
    return folder;
  }
  // With RetryAfter at zero, a recorded failure never blocks. Otherwise a failure less than
  // RetryAfter ago fails without a request: five hours after a failure, a six-hour limit still
  // refuses.
  auto it = failed_.find(name);
  if (it != failed_.end() && bundle.RetryAfter > base::Duration::zero() &&
      Clock->Since(it->second) < bundle.RetryAfter) {
    return base::Fail(name + ": not available yet");
  }
  // Every failure from here on records the time, which both starts and renews the retry window.
  auto fail = [&](base::Error e) -> base::Result<fs::path> {
    failed_[name] = Clock->Monotonic();
    return base::Fail(std::move(e));
  };

  if (auto made = base::MakeDirs(Dir, 0700); !made) return fail(made.error());
  const fs::path archive = Dir / (name + ".zip.download");
  if (auto got = download(ctx, bundle, archive); !got) {
    (void)base::RemoveAll(archive);
    return fail(got.error());
  }
  auto unpacked = unpack(bundle, archive, staging);
  (void)base::RemoveAll(archive);
  if (!unpacked) {
    (void)base::RemoveAll(staging);
    return fail(unpacked.error());
  }
  // Checked where it was unpacked, so nothing unchecked ever takes the installed folder's place.
  if (auto ok = CheckFolder(staging, bundle); !ok) {
    (void)base::RemoveAll(staging);
    return fail(base::Error::Wrap(bundle.Zip + " failed verification: ", ok.error()));
  }
  // Syncing before the swap makes the staged files durable before they become the installed
  // folder.
  if (auto ok = base::SyncDir(staging); !ok) return fail(ok.error());
  if (auto ok = swapIn(staging, folder, aside); !ok) return fail(ok.error());
  (void)base::SyncDir(Dir);
  failed_.erase(name);
  return folder;
}

base::Result<void> Installer::download(const base::Context& ctx, const Bundle& bundle, const fs::path& archive) {
  static const session::HTTPClient kDefault(std::chrono::minutes(10));
  const session::HTTPClient& client = HTTP != nullptr ? *HTTP : kDefault;
  std::string base_url = Base;
  while (base_url.ends_with('/')) base_url.pop_back();
  session::HTTPRequest req;
  req.URL = base_url + "/" + bundle.Zip;
  session::DownloadTarget target;
  target.Path = archive;
  target.MaxBytes = kMaxArchive;
  if (OnProgress) {
    target.Progress = [this, &bundle](std::uint64_t received, std::optional<std::uint64_t> total) {
      OnProgress(bundle.Zip, received, total);
    };
  }
  auto got = client.Download(ctx, req, target);
  if (!got) {
    if (got.error().Is(session::TooLarge())) return base::Fail("download " + bundle.Zip + ": too large");
    return base::Wrap("download " + bundle.Zip + ": ", got.error());
  }
  if (got->StatusCode != 200) {
    return base::Fail("download " + bundle.Zip + ": HTTP " + std::to_string(got->StatusCode));
  }
  if (!got->Saved) return base::Fail("download " + bundle.Zip + ": nothing saved");
  return {};
}

base::Result<void> Installer::unpack(const Bundle& bundle, const fs::path& archive, const fs::path& staging) {
  int err = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks, so a truncated or garbled archive is
  // refused when it is opened.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err),
                                                    zip_discard);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Fail(bundle.Zip + ": " + text);
  }
  auto refuse = [&](const std::string& why) { return base::Fail(bundle.Zip + " failed verification: " + why); };
  // Clearing staging first keeps files from an earlier interrupted unpack out of this
  // installation.
  if (auto gone = base::RemoveAll(staging); !gone) return gone;
  if (auto made = base::MakeDirs(staging, 0700); !made) return made;

  std::set<std::string> written;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return base::Fail(bundle.Zip + ": " + zip_strerror(za.get()));
    std::string_view raw_name(raw);
    if (raw_name.ends_with('/') || raw_name.ends_with('\\')) continue;  // directories are made as needed
    std::string name = CleanEntryName(raw_name);
    // The order of checks matters. SkipUnlisted is tested before an empty cleaned name is refused,
    // so a data bundle quietly drops names that leave the folder while other bundles refuse them.
    // Skip is tested before listing, so a sibling's files pass without being written.
    bool listed = !name.empty() && bundle.Files.contains(name);
    if (!listed && bundle.SkipUnlisted) continue;
    if (name.empty()) return refuse("unexpected entry " + quoted(raw_name));
    if (bundle.Skip.contains(name)) continue;
    if (!listed) return refuse("unexpected entry " + quoted(raw_name));
    // Duplicates are judged on the cleaned name, so "./a.dll" after "a.dll" is refused instead of
    // overwriting it.
    if (!written.insert(name).second) return refuse("duplicate entry " + quoted(raw_name));

    fs::path target = staging / name;
    if (auto made = base::MakeDirs(target.parent_path(), 0700); !made) return made;
    // Programs must stay runnable; everything else is data.
    unsigned mode = name.ends_with(".exe") ? 0700 : 0600;
    auto out = base::DefaultFileSystem().Create(target, base::CreateMode::kTruncate, mode);
    if (!out) return base::Fail(out.error());
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0),
                                                          zip_fclose);
    if (!in) return base::Fail(bundle.Zip + ": " + name + ": " + zip_strerror(za.get()));
    std::string buf(kChunk, '\0');
    std::uint64_t total = 0;
    // Each file is copied up to kMaxArchive bytes and then cut without an error; a longer entry
    // then fails its digest or Verify in CheckFolder.
    while (total < kMaxArchive) {
      std::uint64_t want = std::min<std::uint64_t>(buf.size(), kMaxArchive - total);
      zip_int64_t n = zip_fread(in.get(), buf.data(), want);
      if (n < 0) return base::Fail(bundle.Zip + ": " + name + ": " + zip_file_strerror(in.get()));
      if (n == 0) break;
      if (auto w = (*out)->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
      total += static_cast<std::uint64_t>(n);
    }
    if (auto s = (*out)->Sync(); !s) return s;
    if (auto c = (*out)->Close(); !c) return c;
  }
  return {};
}

}  // namespace quillpost::deps
