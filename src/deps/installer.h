// Helper bundles: zip archives on the helper-file feed, unpacked into a folder of their own under
// the agent's data folder and checked before every use. Every file a bundle installs is covered
// by a digest or by the signature check of its Verify. Anything else in the archive is either
// left out (SkipUnlisted: a data bundle) or makes the whole archive refused, so that no unchecked
// code ever sits beside a signed program.
//
// An installation unpacks into "<folder>.new", checks it there, and only then swaps it for the
// installed folder in one atomic step, so a crash at any point leaves the previous files as they
// were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/session/http_client.h"

namespace quillpost::deps {

// The most of an archive that is downloaded, and of any one file unpacked from it.
inline constexpr std::uint64_t kMaxArchive = std::uint64_t{64} << 20;

struct Bundle {
  std::string Zip;  // archive name on the feed
  // Relative path ("/"-separated) -> lower-case hex SHA-256, or "" when Verify covers the file.
  std::map<std::string, std::string> Files;
  // Archive entries that belong to a sibling bundle sharing the archive: never written.
  std::set<std::string> Skip;
  // Entries not in Files are not written (instead of refusing the archive).
  bool SkipUnlisted = false;
  // An extra check of an installed (or staged) folder, such as the helper program's signature.
  std::function<sablekit::base::Result<void>(const std::filesystem::path& folder)> Verify;
  std::string Dir;  // folder name; "" for Zip without ".zip"
  // After a failed installation, further attempts fail at once for this long; 0 never.
  sablekit::base::Duration RetryAfter{0};

  std::string FolderName() const;
};

class Installer {
 public:
  std::string Base;           // feed address; trailing "/" ignored
  std::filesystem::path Dir;  // every bundle gets its own folder here
  // The client for downloads (not owned); when null, one with a 10-minute limit per request.
  const sablekit::session::HTTPClient* HTTP = nullptr;
  sablekit::base::Clock* Clock = &sablekit::base::RealClock();
  // Told of a download's progress (bytes so far, the stated length) on the calling thread.
  std::function<void(std::string_view zip, std::uint64_t received, std::optional<std::uint64_t> total)> OnProgress;

  // The bundle's folder, installed and verified. Calls are serialised: a caller waits for an
  // installation in progress and then finds it done, so concurrent requests download once.
  sablekit::base::Result<std::filesystem::path> Ensure(const sablekit::base::Context& ctx, const Bundle& bundle);

 private:
  sablekit::base::Result<void> download(const sablekit::base::Context& ctx, const Bundle& bundle,
                                        const std::filesystem::path& archive);
  sablekit::base::Result<void> unpack(const Bundle& bundle, const std::filesystem::path& archive,
                                      const std::filesystem::path& staging);

  std::mutex mu_;                                           // held for the whole of Ensure
  std::map<std::string, sablekit::base::MonoTime> failed_;  // guarded by mu_
};

// Checks an installed folder: every listed file present, with its digest where one is given,
// then the bundle's Verify.
sablekit::base::Result<void> CheckFolder(const std::filesystem::path& folder, const Bundle& bundle);

// The lower-case hex SHA-256 of the file's content.
sablekit::base::Result<std::string> FileSHA256(const std::filesystem::path& path);

// The signature check of a program or package: see platform::VerifySigned.
sablekit::base::Result<void> VerifySigned(const std::filesystem::path& file, std::string_view subject,
                                          std::string_view trusted_pem);

}  // namespace quillpost::deps
