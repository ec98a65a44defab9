// How a launch's arguments (pairing links) appear in log records: never with a secret in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sablekit/log/log.h"

namespace quillpost::app {

// An argument as a log record may show it. A pairing link's code travels in its query or fragment,
// a password in user-info, and a mistyped link may carry a code in its path: an address shows its
// scheme, host and path only when the path is one of the pairing links' own, otherwise only its
// scheme and host. Text that is not an address is not shown at all.
std::string LoggedArgument(std::string_view arg);

// A record's attributes for one launch's arguments: "count", then "arg0", "arg1", ... as above.
std::vector<sablekit::log::Attr> LaunchAttrs(const std::vector<std::string>& args);

}  // namespace quillpost::app
