// The OCR engine against Debian's tesseract program on the same A4 page (rendered from PDF text at
// 300 dpi, so it holds real glyphs), the same language data and the same settings: the engine's
// page segmentation (one block of text) and resolution (200 dpi), and OMP_THREAD_LIMIT=1, which
// the engine sets for the whole process and so for the program too. The program runs as a whole
// process per iteration, reading the page from a PGM file and writing its text to /dev/null.
// BM_Orientation times orientation detection alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "src/ocr/ocr.h"
#include "testing/pdfs/pdfs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace base = sablekit::base;
namespace pipeline = sablekit::pipeline;
namespace ocr = quillpost::ocr;

const fs::path kSystemData = "/usr/share/tesseract-ocr/5/tessdata";

const pipeline::Gray& page() {
  static const pipeline::Gray g = [] {
    qp_testing::pdfs::Page p;
    p.lines.push_back("Monthly statement of the northern warehouse");
    for (int i = 1; p.lines.size() < 40; ++i) {
      p.lines.push_back("Line " + std::to_string(i) + ": the delivery of spare parts for order " +
                        std::to_string(4000 + 7 * i) + " arrived on time.");
    }
    return qp_testing::pdfs::RenderGray(qp_testing::pdfs::Make({p}), 0, 300);
  }();
  return g;
}

// A folder laid out as the OCR bundle (Debian's language data, the system's libraries), the page
// as PGM for the program, both removed at exit.
const fs::path& workDir() {
  struct Dir {
    fs::path path;
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir{[] {
    std::string tmpl = (fs::temp_directory_path() / "ocr-bench-XXXXXX").string();
    fs::path d = ::mkdtemp(tmpl.data());
    fs::create_directories(d / "tessdata");
    fs::create_symlink(kSystemData / "eng.traineddata", d / "tessdata" / "eng.traineddata");
    fs::create_symlink(kSystemData / "osd.traineddata", d / "tessdata" / "osd.traineddata");
    const pipeline::Gray& g = page();
    std::ofstream f(d / "page.pgm", std::ios::binary);
    f << "P5\n" << g.rect.Width() << " " << g.rect.Height() << "\n255\n";
    for (int y = 0; y < g.rect.Height(); ++y) {
      f.write(reinterpret_cast<const char*>(g.Row(y)), g.rect.Width());
    }
    return d;
  }()};
  return dir.path;
}

ocr::Engine& engine() {
  static const std::unique_ptr<ocr::Engine> e =
      ocr::New([](const base::Context&) -> base::Result<fs::path> { return workDir(); });
  return *e;
}

bool ready(benchmark::State& state) {
  if (auto ok = engine().Available(base::Context::Background()); !ok) {
    state.SkipWithError(ok.error().Message().c_str());
    return false;
  }
  return true;
}

void BM_EngineRecognize(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto text = engine().Recognize(page());
    if (!text || text->find("warehouse") == std::string::npos) {
      state.SkipWithError(text ? "the page's text was not recognised" : text.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_EngineRecognize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_TesseractProgram(benchmark::State& state) {
  if (!ready(state)) return;  // the engine has set the process's OpenMP limit by now
  std::string file = (workDir() / "page.pgm").string(), data = (workDir() / "tessdata").string();
  const char* argv[] = {"tesseract", file.c_str(), "stdout",         "-l",         "eng",  "--psm", "6",
                        "--dpi",     "200",        "--tessdata-dir", data.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "tesseract", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("tesseract cannot be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tesseract failed");
      break;
    }
  }
  ::posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_TesseractProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Orientation(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto deg = engine().Orientation(page());
    if (!deg || *deg != 0) {
      state.SkipWithError(deg ? "wrong orientation" : deg.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Orientation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
