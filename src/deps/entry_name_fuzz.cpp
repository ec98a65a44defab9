// Fuzz target over the entry names of a downloaded helper archive (the names decide where its files
// are written): any name must be cleaned or refused, never crash; a cleaned name stays inside the
// bundle's folder, is relative, holds no drive colon and cleans to itself again. With
// QP_FUZZ_SEEDS=<folder> it first writes valid and hostile names there.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/deps/installer_internal.h"

namespace {

namespace deps = quillpost::deps;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      "x64/tesseract50.dll", "tessdata/eng.traineddata", "ferrow/ferrow.exe", "a/./b/../c.dll",
      "..\\..\\windows\\system32\\evil.dll", "/etc/passwd", "C:evil.dll", "a/../../b", "./", "a//b/",
      std::string("a\0b.dll", 7), std::string(65535, 'n'),
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string name = deps::CleanEntryName(raw);
  if (name.empty()) return 0;
  if (name.front() == '/' || name.find(':') != std::string::npos || name.find('\\') != std::string::npos) std::abort();
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") std::abort();
  }
  if (deps::CleanEntryName(name) != name) std::abort();
  return 0;
}
