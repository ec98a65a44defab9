// Comparing names the way Windows does: registry keys and file paths match without regard to case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillpost::platform {

// Equal when they differ only in the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// A folder path in comparable form: normalised, without a trailing separator.
std::string CleanPath(const std::filesystem::path& path);

// Whether two folder paths name the same installation folder (cleaned, case ignored). An empty
// path matches nothing.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillpost::platform
