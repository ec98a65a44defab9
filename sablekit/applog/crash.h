// Crash capture: a fatal signal or std::terminate writes its reason and a backtrace into the crash
// file, which the next start reports. Only these go there, not the rest of standard error, so a
// library's ordinary warnings never look like a crash.
#pragma once

#include <filesystem>
#include <string>

namespace sablekit::applog {

// Opens `path` (create, truncate, 0600) and directs fatal signals and std::terminate of this
// process to it. The handler runs on an alternate signal stack, which every thread of a program
// linked with this gets when it starts, so a stack overflow on any thread is reported. Only the process that armed it writes there: a forked child that crashes leaves
// the file alone, and the descriptor is not inherited across exec. False when the file cannot be
// opened or the handlers cannot be installed; capture is then off. Arming again replaces the file.
bool ArmCrashCapture(const std::filesystem::path& path);

// Restores the handlers that were there before, closes the file and removes it when it is empty (no
// crash was written), so that a clean exit leaves no crash file. Does nothing when capture is off.
void DisarmCrashCapture();

// The report of a crashed run in `path`: empty when the file is missing, unreadable or holds only
// white space; cut to 12,288 bytes plus "\n[truncated]" when longer.
std::string PreviousCrash(const std::filesystem::path& path);

}  // namespace sablekit::applog
