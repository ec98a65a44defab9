// Starting programs that outlive the agent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// Starts `program` with `args` (argv[1]...) as a detached process: a new session, standard
// input, output and error on /dev/null, no other descriptor inherited, signal mask cleared, not
// waited for (it is re-parented at once, so it never lingers as a zombie of ours). No shell is
// involved. Succeeds once the program has been executed; a program that cannot be executed (missing,
// not executable) is an error.
sablekit::base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quillpost::platform
