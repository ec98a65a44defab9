#include "src/app/settings.h"

#include <ctime>

#include "sablekit/base/random.h"
#include "src/platform/files.h"

namespace quillpost::app {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// Renames `from` to `to` + a suffix that no file has yet; returns the name it got.
base::Result<fs::path> moveAside(const fs::path& from, const std::string& to) {
  for (int n = 0;; ++n) {
    fs::path target = n == 0 ? to : to + "-" + std::to_string(n);
    auto moved = platform::RenameNoReplace(from, target);
    if (moved) return target;
    if (!moved.error().Is(platform::ErrTargetExists())) return base::Fail(moved.error());
  }
}

// The time as 20260301T140307Z.
std::string utcStamp(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::unique_ptr<config::Store> OpenSettings(const fs::path& dataDir, const sablekit::log::Logger& log,
                                            base::WallTime now) {
  auto store = config::Open(dataDir / "config.json");
  if (store) return std::move(*store);
  log.Error("config unreadable; starting empty", {{"error", store.error()}});

  fs::path fallback = dataDir / "config.json.new";
  auto second = config::Open(fallback);
  if (second) return std::move(*second);

  std::string aside = fallback.string() + ".corrupt-" + utcStamp(now);
  auto moved = moveAside(fallback, aside);
  if (moved) {
    log.Error("settings fallback unreadable; moved aside", {{"error", second.error()}, {"file", moved->string()}});
    if (auto fresh = config::Open(fallback)) return std::move(*fresh);
  } else {
    log.Error("settings fallback unreadable and cannot be moved aside",
              {{"error", second.error()}, {"move_error", moved.error()}});
  }
  // The unreadable file stays where it is: this run's settings go to a new file of their own
  // (a random name exists nowhere yet, so it opens empty).
  auto spare = config::Open(aside + ".unsaved-" + base::RandomHex(4));
  if (!spare) return nullptr;
  log.Error("settings are saved to a spare file for this run", {{"file", (*spare)->Path().string()}});
  return std::move(*spare);
}

}  // namespace quillpost::app
