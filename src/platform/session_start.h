// Starting a program for the user signed in to a login session, as a privileged updater restarts
// the agent in every session where it ran.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "src/platform/processes.h"
#include "src/platform/profiles.h"

namespace quillpost::platform {

// The user signed in to `session`: the user of a process in it. The services session has none.
sablekit::base::Result<UserAccount> SessionUser(const ProcessTable& processes, SessionId session);

// The environment a program started for `user` in `session` gets, built for that user rather
// than inherited from the starter: the account's own variables, plus the variables that reach the
// session's desktop, taken from a process the user runs in it.
std::vector<std::string> SessionEnvironment(const UserAccount& user, const ProcessTable& processes, SessionId session);

// Starts `program` (no arguments) detached as the session's user, with that user's groups and
// environment, in `workDir`. Only root may start programs for another user.
sablekit::base::Result<void> StartInSession(const ProcessTable& processes, SessionId session,
                                            const std::filesystem::path& program, const std::filesystem::path& workDir);

}  // namespace quillpost::platform
