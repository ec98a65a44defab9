// The process's exit codes.
#pragma once

namespace quillpost::app {

inline constexpr int kExitOK = 0;
// The agent cannot start: its single-instance lock cannot be taken (for a reason other than a
// running agent), its folders or its log cannot be made, or a running agent did not take over a
// second launch's arguments. One line on standard error says why.
inline constexpr int kExitFailure = 1;
// An option that does not exist or lacks its value; the usage text is on standard error.
inline constexpr int kExitUsage = 2;

}  // namespace quillpost::app
