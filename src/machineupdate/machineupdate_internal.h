// The updater's pieces, shared by its modes and open to its tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "src/machineupdate/machineupdate.h"

namespace quillpost::machineupdate {

inline constexpr const char* kInstallKey = "Software\\Vantorium\\Quillpost2";
inline constexpr const char* kTaskName = "Vantorium\\Quillpost Update";
inline constexpr const char* kWorkFolder = "Quillpost2Updates";
// The copy of the program that runs the apply step ("QuillpostUpdater.exe" on Windows).
inline constexpr const char* kUpdaterProgram = "quillpost-updater";
inline constexpr const char* kPackage = "Quillpost2.msi";
inline constexpr const char* kVersionFile = "quillpost2.txt";
inline constexpr std::string_view kMakerSubject = "O=Orvantel";

// The scheduled task's definition for the agent program at `program`: the XML text, UTF-8.
std::string TaskXML(const std::filesystem::path& program);
// The systemd units that run the same command on the same schedule: daily at 02:00 with a random
// delay of up to 2 hours, at once after a missed start, after the network is up, never twice at a
// time, the run stopped after 2 hours. The apply step it starts outlives the run (only the run's
// own process is stopped with it).
inline constexpr const char* kServiceUnit = "quillpost-update.service";
inline constexpr const char* kTimerUnit = "quillpost-update.timer";
sablekit::base::Result<std::string> ServiceUnit(const std::filesystem::path& program);
std::string TimerUnit();
// The text as UTF-16 little-endian behind a byte-order mark (invalid UTF-8 becomes U+FFFD).
std::string ToUTF16LE(std::string_view utf8);

// The per-user agent's data folder in a profile folder.
std::filesystem::path UserDataDir(const std::filesystem::path& profile);

// The organisation for reports: the content of the most recently changed valid "org" file of all
// profiles (1 to 20 digits with blanks around, at most 32 bytes, owned by the profile's user); ""
// when there is none.
std::string Organisation(const std::vector<platform::UserAccount>& profiles);

// Whether any profile's "scanning" file changed less than 2 minutes before `now` (or in the future).
bool AnyoneScanning(const std::vector<platform::UserAccount>& profiles, sablekit::base::WallTime now);

// The install id kept in the work folder's "install-id" (its first 8 characters), made anew from 8
// random bytes when the file cannot be read or holds fewer than 8 bytes.
std::string InstallID(const std::filesystem::path& workDir);

// The text of a report: "<app> v<version>[<org> <id> <os>/<arch>] - machine update: <event>".
std::string ReportMessage(const Config& config, std::string_view org, std::string_view installID,
                          std::string_view event);
// The report's JSON body, {"logs":[{"level":...,"msg":...}]}.
std::string ReportBody(std::string_view level, std::string_view message);
// "Quillpost/<version>": the app name without ".exe" or ".app", then the version.
std::string UserAgent(const Config& config);

}  // namespace quillpost::machineupdate
