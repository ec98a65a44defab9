// How the update check reads the feed's answer, for its tests and fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "sablekit/base/error.h"

namespace quillpost::update {

// The version the feed's version file names ("v" and three dotted numbers, white space around it
// allowed); anything else is "version check: unexpected <the text, quoted and escaped>".
sablekit::base::Result<std::string> ParseVersionFile(std::string_view body);

}  // namespace quillpost::update
