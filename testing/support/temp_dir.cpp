/*
 * Creates a uniquely named directory under the system temporary directory for a test and removes
 * it, with everything in it, when the object goes. WriteFile and ReadFile read and write whole
 * files.
 */
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace qp_testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only access.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  // Errors are collected in ec instead of thrown, since this runs in a destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  // Parent folders are created first; a failure there shows up as the stream failing below.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // ASSERT_TRUE in a void function returns from WriteFile and fails the current test.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace qp_testing
