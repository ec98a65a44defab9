// The settings page's asset handler over an embedded file tree.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/shell/shell.h"

namespace quillpost::shell {

// Serves the files under `root` ("ui") of `files`: "/" is root + "/index.html", other paths map
// to the file of that name; types by extension; 404 for anything else (including "..").
// When the tree has no index.html, every request gets one fixed page saying the settings UI was
// not built, with a hint on how to build it.
AssetHandler ServeTree(const std::map<std::string, std::string_view>& files, std::string root);

}  // namespace quillpost::shell
