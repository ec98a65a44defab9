// Runs a fuzz target's entry point without libFuzzer, as libFuzzer's own reproducer mode does: the
// target first writes its seeds (QP_FUZZ_SEEDS) to a temporary folder, then every seed and every file
// under the folders or files named as arguments (saved crash inputs) is fed to it once. The ordinary
// test build compiles every target this way, so each target keeps building and its seeds run under
// the sanitizers in every test run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

void collect(const fs::path& where, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    inputs.push_back(where);
    return;
  }
  for (fs::recursive_directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) inputs.push_back(it->path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "fuzz-seeds-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz replay: temporary folder");
    return 1;
  }
  const fs::path seeds = pattern;
  if (LLVMFuzzerInitialize != nullptr) {
    setenv("QP_FUZZ_SEEDS", seeds.c_str(), 1);
    LLVMFuzzerInitialize(&argc, &argv);
    unsetenv("QP_FUZZ_SEEDS");
  }

  std::vector<fs::path> inputs;
  collect(seeds, inputs);
  std::sort(inputs.begin(), inputs.end());
  const std::size_t seedCount = inputs.size();
  for (int i = 1; i < argc; ++i) collect(argv[i], inputs);

  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::error_code ec;
  fs::remove_all(seeds, ec);
  std::fprintf(stderr, "fuzz replay: %zu seeds and %zu saved inputs ran\n", seedCount, inputs.size() - seedCount);
  // A target that stops writing seeds would pass here without testing anything.
  return seedCount == 0 ? 1 : 0;
}
