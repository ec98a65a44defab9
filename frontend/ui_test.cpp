// The settings page: its embedded files, and its behaviour in headless Chromium with a mocked
// agent bridge (frontend/ui_test.mjs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/embedded.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes, so the comparison with the embedded copy is byte for byte.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UIFiles, EmbeddedTreeHoldsThePageFiles) {
  const auto& files = quillpost::ui::Files();
  // Keys in the embedded tree carry a "ui/" prefix, and each one is checked against the source
  // file under QP_FRONTEND_DIR.
  for (const char* name : {"index.html", "assets/app.js", "assets/app.css"}) {
    auto it = files.find(std::string("ui/") + name);
    ASSERT_NE(it, files.end()) << name;
    EXPECT_EQ(std::string(it->second), readFile(fs::path(QP_FRONTEND_DIR) / name)) << name;
  }
  // at() is safe here because the loop above has already asserted that this key exists.
  const std::string index(files.at("ui/index.html"));
  EXPECT_NE(index.find("<title>Quillpost</title>"), std::string::npos);
  EXPECT_NE(index.find("id=\"app\""), std::string::npos);
  EXPECT_NE(index.find("/assets/app.js"), std::string::npos);
}

// Searches each PATH entry in order, as a shell does, and returns the first executable match.
// Empty entries are skipped, an unset PATH searches only /usr/bin, and no match gives "".
std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  }
  return "";
}

TEST(UIPage, BehavesInChromium) {
  const std::string node = findProgram("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  // Chromium counts as present at /usr/bin/chromium or when QP_CHROMIUM is set.
  if (!fs::exists("/usr/bin/chromium") && std::getenv("QP_CHROMIUM") == nullptr) GTEST_SKIP() << "no Chromium";
  if (!fs::exists(fs::path(QP_FRONTEND_DIR) / "../testing/browser/node_modules/playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed";
  }
  const char* shot = std::getenv("QP_UI_SCREENSHOT");
  // Paths are wrapped in single quotes for the shell. An optional third argument names a
  // screenshot file.
  std::string cmd = "'" + node + "' '" + (fs::path(QP_FRONTEND_DIR) / "ui_test.mjs").string() + "'";
  if (shot != nullptr) cmd += std::string(" '") + shot + "'";
  // stderr is merged into stdout so that the script's failure messages reach the test output.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose returns the wait status, which is 0 only when the script exited normally with code 0.
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  // A zero exit alone is not enough: the script's summary must also report no failures.
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

}  // namespace
