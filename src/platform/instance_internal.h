// What the single-instance hand-over reads from a second launch, for its tests and fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::platform {

// A second launch's message: its arguments as a JSON list of strings; nullopt for anything else.
std::optional<std::vector<std::string>> DecodeHandOver(std::string_view message);

}  // namespace quillpost::platform
