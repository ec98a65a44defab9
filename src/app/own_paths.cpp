#include "src/app/own_paths.h"

#include <string>

#include "src/importer/csv.h"
#include "src/shell/desktop.h"

namespace quillpost::app {

std::vector<std::filesystem::path> OwnPaths(const Dirs& dirs) {
  return {
      dirs.data,
      dirs.cache,
      shell::DefaultApplicationsDir() / shell::URLHandlerFile(kAppID),
      shell::DefaultMimeAppsList(),
      shell::DefaultAutostartDir() / shell::LoginItemFile(kLoginItemID),
  };
}

bool IsOwnFile(const std::filesystem::path& path) { return importer::IsFailedRowsPath(path); }

}  // namespace quillpost::app
