// File names of the programs the agent starts or looks for. The Windows product names its
// executables "Quillpost.exe" and so on; this build maps each of them here, once.
#pragma once

#include <string_view>

namespace quillpost::platform {

// The agent's own executable ("Quillpost.exe" on Windows), in an installation folder.
inline constexpr std::string_view kAgentProgram = "quillpost";

}  // namespace quillpost::platform
