// Updates of the agent: whether the feed publishes a newer version, the download of its installer
// package, and handing a package whose signature checks out to the system's package installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/session/http_client.h"

namespace quillpost::update {

// This product's files on the update feed.
struct ProductFiles {
  std::string_view VersionFile;
  std::string_view Package;
};
inline constexpr ProductFiles kProductFiles{"quillpost2.txt", "Quillpost2.msi"};

// The organisation that signs the packages, and the subject checked for it.
inline constexpr std::string_view kMaker = "Orvantel";
inline constexpr std::string_view kMakerSubject = "O=Orvantel";

// The most of the version file, and of a package, that is read.
inline constexpr std::size_t kMaxVersionFile = 64;
inline constexpr std::uint64_t kMaxPackage = std::uint64_t{512} << 20;

// The outcome of a check.
struct Result {
  std::string Current;      // the running version, as passed in
  std::string Latest;       // "v1.2.3" as published; "" when the check failed
  bool Newer = false;       // Latest is above Current
  std::string DownloadURL;  // the package on the feed
};

// A check's result, which carries Current and DownloadURL even when Err is set.
struct Checked {
  Result Value;
  std::optional<sablekit::base::Error> Err;
};

// -1, 0 or 1 as version a is below, equal to or above b. Versions are dot-separated whole numbers
// after blanks and one leading "v" are removed; a missing position counts as 0 and a piece that is
// not all digits counts as 0. Numbers of any length compare exactly ("2.0.10" > "2.0.9").
int Compare(std::string_view a, std::string_view b);

// Reads the version file from the feed (with "Cache-Control: no-cache") and compares it with
// `current`. Without a client, one with a 15-second limit is used.
Checked Check(const sablekit::base::Context& ctx, const sablekit::session::HTTPClient* client, std::string_view base,
              std::string_view version_file, std::string_view package, std::string_view current);

// What makes a package trusted: the maker's root certificates (PEM) and the signer's subject.
struct Trust {
  std::string RootsPEM;
  std::string Subject{kMakerSubject};
};

// Downloads the package at `url` into `folder` (made owner-only) under the last element of the
// address and returns its path. An earlier copy is reused, without reading the body again, only
// when the answer states exactly its length and its signature checks out under `trust`. Without a
// client, one with a 30-minute limit is used. `progress`, when set, is told of bytes so far and the
// stated length on the calling thread.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
sablekit::base::Result<std::filesystem::path> Download(const sablekit::base::Context& ctx,
                                                       const sablekit::session::HTTPClient* client,
                                                       std::string_view url, const std::filesystem::path& folder,
                                                       const Trust& trust, const Progress& progress = {});

struct InstallOptions {
  Trust Signer;
  std::filesystem::path SystemDir;  // where the package installer is; "" for platform::SystemProgramsDir()
  std::filesystem::path TempDir;    // for the installer's log; "" for platform::UserTempDir()
};

// Checks the package's signature, then starts the package installer on it, detached, and returns
// without waiting: the installation may replace the running agent.
sablekit::base::Result<void> Install(const std::filesystem::path& package, const InstallOptions& options);

// Checks at start and then every Interval until the context ends, handing every outcome to
// OnChecked. All waits are on Clock.
class Checker {
 public:
  const sablekit::session::HTTPClient* HTTP = nullptr;
  std::string Base;
  ProductFiles Files = kProductFiles;
  std::string Current;
  sablekit::base::Clock* Clock = &sablekit::base::RealClock();
  sablekit::base::Duration Interval = std::chrono::hours(6);
  std::function<void(const Checked&)> OnChecked;  // set before Run

  void Run(const sablekit::base::Context& ctx);
  // The outcome of the newest check, if any finished.
  std::optional<Checked> Last() const;

 private:
  mutable std::mutex mu_;
  std::optional<Checked> last_;  // guarded by mu_
};

}  // namespace quillpost::update
