#include "src/app/own_paths.h"

#include <string>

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

}  // namespace quillpost::app
