// File names of the programs the agent starts or looks for. The Windows product names its
// executables "Quillpost.exe" and so on; this build maps each of them here, once.
#pragma once

#include <string_view>

namespace quillpost::platform {

// The agent's own executable ("Quillpost.exe" on Windows), in an installation folder: what users,
// login items and services start. It is a small starter that runs kAgentBinary in its place.
inline constexpr std::string_view kAgentProgram = "quillpost";
// The agent program proper, beside kAgentProgram.
inline constexpr std::string_view kAgentBinary = "quillpost-agent";
// Set by the starter for the agent: the stop signals (a decimal mask of 1 << signal number) that
// it blocked, which were open when the starter started.
inline constexpr const char* kStarterHeldVariable = "QUILLPOST_STARTER_HELD";
// Set for the agent program: the arguments handed to it outside its command line, which every user
// of the machine can read (pairing links carry codes). Each is its length in decimal, ':' and its
// bytes; they come before the command line's own arguments.
inline constexpr const char* kHandedArgumentsVariable = "QUILLPOST_HANDED_ARGS";

}  // namespace quillpost::platform
