// Starting programs: detached ones that outlive the agent, and children that are waited for.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace quillpost::platform {

// Starts `program` with `args` (argv[1]...) as a detached process: a new session, standard
// input, output and error on /dev/null, no other descriptor inherited, signal mask cleared, not
// waited for (it is re-parented at once, so it never lingers as a zombie of ours). No shell is
// involved. Succeeds once the program has been executed; a program that cannot be executed (missing,
// not executable) is an error.
sablekit::base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Who a started program runs as. Only root may start a program as another user.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// How a program is started beyond its arguments.
struct StartOptions {
  std::filesystem::path workDir;                // "" keeps ours
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::optional<RunAs> user;                    // nullopt keeps ours
};

// StartDetached with a working folder, an environment and a user of the caller's choosing. A step
// that fails in the child (changing folder or user) is the error, as a failed exec is.
sablekit::base::Result<void> StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const StartOptions& options);

// Runs `program` with `args` and waits for it: standard streams on /dev/null, no descriptor
// inherited, in a process group of its own. When ctx ends first, the whole group is killed and the
// error wraps the context's ("<program>: context deadline exceeded"). Returns the exit code; a
// program ended by a signal is an error naming the signal.
sablekit::base::Result<int> RunAndWait(const sablekit::base::Context& ctx, const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const StartOptions& options = {});

}  // namespace quillpost::platform
