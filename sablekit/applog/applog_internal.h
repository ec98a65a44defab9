// Helpers shared by the files of this folder only.
#pragma once

#include <string>

#include "sablekit/base/clock.h"

namespace sablekit::applog {

// Local time in RFC 3339 to the second: 2026-03-01T14:03:07+01:00, or with "Z" in UTC.
std::string RFC3339(base::WallTime t);

}  // namespace sablekit::applog
