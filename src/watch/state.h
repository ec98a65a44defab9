// What the watcher knows of a file (its size and modification time) and the state file that
// remembers the files already uploaded: {"<full path>": {"size": n, "mod": "<RFC 3339>"}, ...}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"

namespace quillpost::watch {

struct Stamp {
  std::int64_t Size = 0;         // "size"
  sablekit::base::WallTime Mod;  // "mod"
  bool operator==(const Stamp&) const = default;
};

// The size and modification time of the file at path (links followed).
sablekit::base::Result<Stamp> StampOf(const std::string& path);

// RFC 3339 in UTC with the fraction of a second trimmed of trailing zeros.
std::string FormatTime(sablekit::base::WallTime t);
// RFC 3339 with an optional fraction and a "Z" or numeric zone.
std::optional<sablekit::base::WallTime> ParseTime(std::string_view text);

using Done = std::map<std::string, Stamp>;

// The state file's text, keys in byte order, no white space. Names that are not valid UTF-8 are
// written lossily: such a file is remembered only until the process ends.
std::string EncodeState(const Done& done);
// An error for text that is not such an object; entries that are not stamps are dropped.
sablekit::base::Result<Done> DecodeState(std::string_view text);

}  // namespace quillpost::watch
