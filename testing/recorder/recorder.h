// A recording program: a small shell script that, when run, writes its arguments (one per line)
// to the file ArgvFile(script). Tests install it where the agent expects another program.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qp_testing {

// Writes the recording script to `path` (mode 0755, folders created).
void WriteRecorder(const std::filesystem::path& path);
// Where the script at `path` records its arguments.
std::filesystem::path ArgvFile(const std::filesystem::path& path);

// The file's content once it exists (files are written under another name and renamed into
// place, so a file that exists is whole); nullopt when it did not appear within `limit`.
std::optional<std::string> WaitForFile(const std::filesystem::path& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qp_testing
