// The settings page's files, built into the executable: "ui/index.html", "ui/assets/…".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillpost::ui {

// Every file by its path in the embedded tree; the bytes live for the whole run.
const std::map<std::string, std::string_view>& Files();

}  // namespace quillpost::ui
