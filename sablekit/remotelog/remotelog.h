// The remote log reporter: sends the agent's important log records (NOTICE and above) to the
// signed-in server's agent-log endpoints, without credentials or the secret parts of addresses.
// This header holds the pieces shared with problem reports: level words, the user-agent and
// redaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sablekit/log/log.h"

namespace sablekit::remotelog {

// The level word of the endpoints: "error" (8 and above), "warn" (4 to 7), "info" (0 to 3, NOTICE
// included) or "debug" (below 0).
std::string_view LevelWord(log::Level level);

// The product without a trailing ".exe" and then ".app", "/" and the version
// ("Quillpost.app", "1.2" → "Quillpost/1.2").
std::string UserAgent(std::string_view product, std::string_view version);

// The text with every occurrence of `token` (when not empty) replaced by "[redacted]", then every
// address starting with "http://" or "https://" (in any case), up to the next white space, '"',
// '<' or '>', reduced to scheme, host and path; an address that does not parse becomes
// "[redacted URL]".
std::string Redact(std::string_view text, std::string_view token);

// Logs at level NOTICE on `logger`, or on the process's default logger when none is given.
void Notice(const log::Logger* logger, std::string message, std::vector<log::Attr> attrs = {});

}  // namespace sablekit::remotelog
