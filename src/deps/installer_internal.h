// How the helper-file installer reads an archive's entry names, for its tests and fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace quillpost::deps {

// An archive entry's name cleaned ("." and ".." resolved where possible, "\" as "/"), or "" when
// it may not be written anywhere: absolute, leaving the folder, or holding a drive colon.
std::string CleanEntryName(std::string_view raw);

}  // namespace quillpost::deps
