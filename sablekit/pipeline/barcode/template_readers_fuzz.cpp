// libFuzzer target over region location and the template readers: any grey image, any region
// coordinates and any profile must give regions inside the image and reads, never an access
// outside a buffer. The first bytes choose the path, the image size, the seed column and the modes;
// the rest are pixels (or, on the profile path, the profile's samples). With QP_FUZZ_SEEDS=<folder>
// it first writes valid inputs there (Code 128 and Code 39 symbol images and their profiles, in
// every mode), as a starting corpus.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code39/code39_reader.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/barcode/template/region.h"
#include "testing/symbols/symbols.h"

namespace {

using namespace sablekit::pipeline;

// Reads are bounded in time so that one input cannot stall the fuzzer.
Deadline soon() { return Deadline::After(sablekit::base::RealClock(), std::chrono::milliseconds(20)); }

// The readers' template cache lives for one input: built anew per call it was most of the cost of
// an input, and kept across inputs it would grow with every profile width the fuzzer tries.
void readBoth(templateCache& cache, std::span<const double> p, int mode128, int mode39) {
  parse a = decodeCode128(cache, p, soon(), mode128);
  parse b = decodeCode39(cache, p, soon(), mode39);
  if (a.ok && a.syms.size() < 3) std::abort();
  if (b.ok && b.syms.size() < 6) std::abort();
}

// Input layout: data[0] the modes (Code 128 mode = data[0] % 3, Code 39 mode = data[0] / 3 % 2)
// and, in bit 7, the profile path; data[1] half the width; data[2] the height (below 80);
// data[3..4] the seed column; data[5] the column search; then the pixels or profile samples.
constexpr std::uint8_t kProfilePath = 0x80;
// Longer than any row of a region on a page at 600 dpi; longer inputs only cost time.
constexpr std::size_t kMaxProfile = 8192;

void writeFile(const std::filesystem::path& file, const std::string& data) {
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void writeSeeds(const std::filesystem::path& dir) {
  namespace sym = qp_testing::symbols;
  std::filesystem::create_directories(dir);
  struct Symbol {
    const char* name;
    std::vector<double> runs;
    double module;
  };
  const Symbol symbols[] = {
      {"code128", sym::Code128Runs("INV-2024-0042"), 2},
      {"code128-thin", sym::Code128Runs("QP-77"), 1.3},
      {"code39", sym::Code39Runs("QP2026", 3), 2},
      {"code39-narrow", sym::Code39Runs("INV-7", 2.2), 1.5},
  };
  for (const Symbol& s : symbols) {
    sym::Print print;
    print.module = s.module;
    print.height = 40;
    print.offset = 0.3;
    const Gray drawn = sym::Degrade(sym::Draw(s.runs, print), {.blur = 0.5});
    // The image path wants an even width up to 510 and a height below 80: cut to fit.
    const int w = std::min(drawn.rect.Width(), 510) / 2 * 2, h = std::min(drawn.rect.Height(), 79);
    std::string pixels;
    for (int y = 0; y < h; ++y) pixels.append(reinterpret_cast<const char*>(drawn.Row(y)), static_cast<std::size_t>(w));
    // A middle row is a profile as the readers see one.
    const std::uint8_t* mid = drawn.Row(h / 2);
    const std::string profile(reinterpret_cast<const char*>(mid), static_cast<std::size_t>(w));
    for (std::uint8_t modes = 0; modes < 6; ++modes) {
      const int column = w / 2;
      std::string head = {static_cast<char>(modes),         static_cast<char>(w / 2),       static_cast<char>(h),
                          static_cast<char>(column & 0xff), static_cast<char>(column >> 8), static_cast<char>(40)};
      writeFile(dir / (std::string(s.name) + "-image-" + std::to_string(modes)), head + pixels);
      head[0] = static_cast<char>(modes | kProfilePath);
      writeFile(dir / (std::string(s.name) + "-profile-" + std::to_string(modes)), head + profile);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int mode128 = data[0] % 3, mode39 = (data[0] / 3) % 2;
  const bool profilePath = data[0] & kProfilePath;
  templateCache cache;
  if (profilePath) {
    std::vector<double> p(data + 6, data + std::min(size, 6 + kMaxProfile));
    readBoth(cache, p, mode128, mode39);
    return 0;
  }

  Gray g;
  const int w = data[1] * 2, h = data[2] % 80;
  g.rect = {0, 0, w, h};
  g.stride = w;
  g.pix.resize(static_cast<std::size_t>(w) * h);
  const std::size_t have = size - 6;
  for (std::size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = have ? data[6 + i % have] : 0;

  const int seed = static_cast<std::int16_t>(data[3] | data[4] << 8);
  columnSpan s = columnExtent(g, data[5] % 90 - 5, data[5] % 90 + 20, 12, seed, data[5] % 20);
  (void)s;
  for (const region& r : regions(g, 5)) {
    if (r.x0 < 0 || r.x1 > w || r.y0 < 0 || r.y1 > h || r.x0 >= r.x1 || r.y0 > r.y1) std::abort();
    const region grown = extendRows(g, r);
    std::vector<double> p = profile(g, grown.x0, grown.x1, grown.y0, grown.y1);
    readBoth(cache, p, mode128, mode39);
    readBoth(cache, reversed(p), mode128, mode39);
  }
  return 0;
}
