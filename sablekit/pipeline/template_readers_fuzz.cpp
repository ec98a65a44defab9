// libFuzzer target over region location and the template readers: any grey image, any region
// coordinates and any profile must give regions inside the image and reads, never an access
// outside a buffer. The first bytes choose the path, the image size, the seed column and the modes;
// the rest are pixels (or, on the profile path, the profile's samples).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/code128_reader.h"
#include "sablekit/pipeline/code39_reader.h"
#include "sablekit/pipeline/profile_measures.h"
#include "sablekit/pipeline/region.h"

namespace {

using namespace sablekit::pipeline;

// Reads are bounded in time so that one input cannot stall the fuzzer.
Deadline soon() { return Deadline::After(sablekit::base::RealClock(), std::chrono::milliseconds(20)); }

void readBoth(std::span<const double> p, int mode128, int mode39) {
  templateCache cache;
  parse a = decodeCode128(cache, p, soon(), mode128);
  parse b = decodeCode39(cache, p, soon(), mode39);
  if (a.ok && a.syms.size() < 3) std::abort();
  if (b.ok && b.syms.size() < 6) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int mode128 = data[0] % 3, mode39 = (data[0] / 3) % 2;
  const bool profilePath = data[0] & 0x80;
  if (profilePath) {
    std::vector<double> p(data + 6, data + size);
    readBoth(p, mode128, mode39);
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
    readBoth(p, mode128, mode39);
    readBoth(reversed(p), mode128, mode39);
  }
  return 0;
}
