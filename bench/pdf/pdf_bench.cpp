// The render child against poppler's own command-line renderer on the same 20-page mixed PDF at
// the watcher's width (2,000 pixels), both as whole processes per iteration. BM_RenderChild runs
// first and reports the peak resident memory of its children (no other child has run by then).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/pdf/pdf.h"
#include "testing/pdfs/pdfs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pdf = quillpost::pdf;

constexpr int kPages = 20;
constexpr int kWidth = 2000;

const std::string& mixed() {
  static const std::string data = qp_testing::pdfs::Mixed(kPages);
  return data;
}

// A folder for the file and pdftoppm's output, removed at exit.
const fs::path& workDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "pdf-bench-XXXXXX").string();
    fs::path d = ::mkdtemp(tmpl.data());
    std::ofstream(d / "mixed.pdf", std::ios::binary) << mixed();
    std::atexit([] { fs::remove_all(workDir()); });
    return d;
  }();
  return dir;
}

void BM_RenderChild(benchmark::State& state) {
  pdf::Helper helper;
  helper.program = QP_PDF_CHILD;
  for (auto _ : state) {
    pdf::Rendered r = pdf::Render(helper, mixed(), 0, kWidth);
    if (r.error || r.pages.size() != kPages) {
      state.SkipWithError(r.error ? r.error->Message().c_str() : "wrong page count");
      return;
    }
    benchmark::DoNotOptimize(r.pages.data());
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["child_peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_RenderChild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftoppm(benchmark::State& state) {
  const fs::path& dir = workDir();
  std::string file = (dir / "mixed.pdf").string(), out = (dir / "page").string();
  std::string width = std::to_string(kWidth);
  const char* argv[] = {"pdftoppm", "-png",       "-scale-to-x", width.c_str(), "-scale-to-y",
                        "-1",       file.c_str(), out.c_str(),   nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("pdftoppm cannot be started");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pdftoppm failed");
      return;
    }
  }
}
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
