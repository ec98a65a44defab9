/*
 * Installs the fake helper in a folder by linking the program at QP_FAKE_TWAIN_HELPER under the
 * name the client starts and writing its script beside it. It then reads back the logs the helper
 * appends: requests.log line by line, and starts.log counted in lines.
 */
#include "testing/twainhelper/fake_helper.h"

#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"

namespace qp_testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

void InstallFakeHelper(const fs::path& folder, const std::string& exe, const sablekit::base::Json& script) {
  fs::create_directories(folder);
  // The old link is removed first because create_symlink fails when the name already exists, so a
  // folder can be set up again.
  fs::remove(folder / exe);
  fs::create_symlink(QP_FAKE_TWAIN_HELPER, folder / exe);
  WriteFile(folder / "script.json", script.dump());
}

std::vector<std::string> HelperRequests(const fs::path& folder) { return lines(folder / "requests.log"); }

int HelperStarts(const fs::path& folder) { return static_cast<int>(lines(folder / "starts.log").size()); }

}  // namespace qp_testing
