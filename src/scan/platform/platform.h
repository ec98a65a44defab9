// The platform's scanner back end: the TWAIN scanners of the helper programs (32-bit, and 64-bit
// where a 64-bit TWAIN source manager is installed) followed by the WIA scanners, which here are
// SANE's. Ids beginning "tw" go to the TWAIN helper whose prefix they carry ("tw-", "tw64-"),
// every other id to WIA. One WIA scanner of the "fi-" series is marked as wanting the "psip"
// driver while no PaperStream driver is listed.
#pragma once

#include <filesystem>
#include <memory>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/log/log.h"
#include "src/scan/scan.h"
#include "src/scan/twain/twain.h"
#include "src/scan/wia/automation.h"

namespace quillpost::scan {

// Installs the TWAIN helpers' files on demand and returns their folders.
class HelperDirs {
 public:
  virtual ~HelperDirs() = default;
  virtual base::Result<std::filesystem::path> FerrowindDir(const base::Context& ctx) = 0;
  virtual base::Result<std::filesystem::path> Ferrowind64Dir(const base::Context& ctx) = 0;
};

struct PlatformOptions {
  std::shared_ptr<wia::Automation> Automation;  // null: SANE
  std::filesystem::path TempDir;                // root of the WIA page folders; empty: the system's
  std::filesystem::path SocketDir;              // the helpers' socket folder; empty: DefaultSocketDir()
  // The file whose presence means a 64-bit TWAIN source manager; empty: %SystemRoot%\System32\TWAINDSM.dll
  // when SystemRoot is set, else none.
  std::filesystem::path Twain64Marker;
  twain::Timing TwainTimes;
};

// The back end. Without `dirs` it has WIA only. `log` receives the helpers' output lines, their
// restarts and the failures of a listing. No helper is started here.
std::unique_ptr<Backend> NewPlatform(std::shared_ptr<HelperDirs> dirs, sablekit::log::Logger log,
                                     PlatformOptions options = {});

// The user's runtime folder + "/quillpost-twain" when short enough for a socket path, else
// "<temporary folder>/quillpost-twain-<uid>".
std::filesystem::path DefaultSocketDir();

// Sets "psip" on the first WIA scanner named "fi-…" unless a listed name contains "PaperStream".
void MarkDriver(std::vector<Device>& devices);

// Tells apart scanners that share a name (two of one model): each of them gets its id after its
// name, "Name (id)". Unique names stay as they are.
void DistinctNames(std::vector<Device>& devices);

}  // namespace quillpost::scan
