// The page pipeline against its physical floor, on generated A4 300-dpi pages (colour and grey,
// stored as a scanner stores them: JPEG, quality 90).
//
//   Floor          TurboJPEG alone: decode the page and encode it again at quality 80, by the
//                  shortest road it offers (YCbCr planes straight through, grey as grey).
//                  Like Process it takes a fresh buffer for the planes and lets TurboJPEG allocate
//                  the output for every page, so both sides do the same allocation work.
//   FloorPacked    the same through packed pixels (RGB / grey), the road most programs take.
//   Process        the whole pipeline without barcode formats (decode, blank measure, encode).
//   ProcessCrop    the same with auto-crop of the wide page (crop, narrow to 1275).
//   AutoCrop       auto-crop alone on the decoded page.
//   ShrinkJPEG     narrowing a stored page to 1600 pixels at quality 60.
//   PagesPerSecond Process from several workers at once (up to one fewer than the cores).
//
// Process reports mem_multiple: the peak bytes it held through operator new during one page,
// divided by the size of the decoded page as the decoder delivers it (YCbCr planes for colour).
// TurboJPEG's own working memory (malloc) is not counted. Floor and Process also report
// faults_per_page, the minor page faults of the benchmark's thread per page: memory that is
// handed back to the system and fetched again shows here.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/pipeline/image/crop.h"
#include "sablekit/pipeline/pipeline.h"
#include "testing/pages/pages.h"

// Heap accounting for mem_multiple: every operator new of the program is counted.
namespace {
std::atomic<long long> heapInUse{0};
std::atomic<long long> heapPeak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  long long now = heapInUse.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  heapInUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace pages = qp_testing::pages;
namespace pipeline = sablekit::pipeline;

constexpr int kScanQuality = 90;

struct Page {
  std::string jpeg;
  size_t decodedBytes = 0;
};

const Page& page(bool colour) {
  static const std::array<Page, 2> all = [] {
    std::array<Page, 2> out;
    for (int c = 0; c < 2; c++) {
      pipeline::Image img = pages::ScannedPage({.dpi = 300, .color = c == 1}, 0);
      out[c].jpeg = pages::ToJPEG(img, kScanQuality);
      auto decoded = pipeline::DecodeImage(out[c].jpeg);
      out[c].decodedBytes = std::visit(
          [](const auto& i) {
            if constexpr (std::is_same_v<std::decay_t<decltype(i)>, pipeline::YCbCr>) {
              return i.y.size() + i.cb.size() + i.cr.size();
            } else {
              return i.pix.size();
            }
          },
          *decoded);
    }
    return out;
  }();
  return all[colour ? 1 : 0];
}

bool colourArg(const benchmark::State& state) { return state.range(0) == 1; }

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

void reportFaults(benchmark::State& state, long before) {
  if (state.iterations() == 0) return;
  state.counters["faults_per_page"] =
      static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations());
}

void labelPage(benchmark::State& state) {
  state.SetLabel(colourArg(state) ? "colour" : "grey");
  state.SetItemsProcessed(state.iterations());
}

// The two TurboJPEG handles of one floor benchmark and the buffer the encoder grows.
struct TurboJPEG {
  tjhandle dec = tjInitDecompress();
  tjhandle enc = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long outSize = 0;

  TurboJPEG() = default;
  TurboJPEG(const TurboJPEG&) = delete;
  TurboJPEG& operator=(const TurboJPEG&) = delete;
  ~TurboJPEG() {
    tjFree(out);
    if (dec != nullptr) tjDestroy(dec);
    if (enc != nullptr) tjDestroy(enc);
  }
};

// TurboJPEG answers -1 on failure (and on a warning, such as a corrupt stream it could still
// decode): a floor measured over such a call would measure nothing, so the benchmark stops with
// the library's reason.
bool tjOk(benchmark::State& state, int rc, tjhandle h, const char* what) {
  if (rc == 0) return true;
  state.SkipWithError((std::string(what) + ": " + tjGetErrorStr2(h)).c_str());
  return false;
}

// Opens both handles and reads the page's header; false (with the benchmark stopped) on failure.
bool floorSetUp(benchmark::State& state, TurboJPEG& tj, const std::string& jpeg, int& w, int& h, int& samp) {
  if (tj.dec == nullptr || tj.enc == nullptr) {
    state.SkipWithError((std::string("tjInit: ") + tjGetErrorStr2(nullptr)).c_str());
    return false;
  }
  int space = 0;
  return tjOk(state,
              tjDecompressHeader3(tj.dec, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                                  &samp, &space),
              tj.dec, "tjDecompressHeader3");
}

void BM_Floor(benchmark::State& state) {
  const std::string& jpeg = page(colourArg(state)).jpeg;
  TurboJPEG tj;
  int w = 0, h = 0, samp = 0;
  if (!floorSetUp(state, tj, jpeg, w, h, samp)) return;
  const unsigned long yuvSize = tjBufSizeYUV2(w, 4, h, samp);
  if (yuvSize == static_cast<unsigned long>(-1)) {
    state.SkipWithError((std::string("tjBufSizeYUV2: ") + tjGetErrorStr2(nullptr)).c_str());
    return;
  }
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  const long faults = minorFaults();
  for (auto _ : state) {
    // Per page, as Process does: planes in a fresh buffer the decoder fills, output allocated by
    // the encoder and freed after.
    auto yuv = std::make_unique_for_overwrite<unsigned char[]>(yuvSize);
    if (samp == TJSAMP_GRAY) {
      if (!tjOk(state, tjDecompress2(tj.dec, src, jpeg.size(), yuv.get(), w, w, h, TJPF_GRAY, 0), tj.dec,
                "tjDecompress2") ||
          !tjOk(state,
                tjCompress2(tj.enc, yuv.get(), w, w, h, TJPF_GRAY, &tj.out, &tj.outSize, TJSAMP_GRAY,
                            pipeline::kPageQuality, 0),
                tj.enc, "tjCompress2")) {
        break;
      }
    } else {
      if (!tjOk(state, tjDecompressToYUV2(tj.dec, src, jpeg.size(), yuv.get(), w, 4, h, 0), tj.dec,
                "tjDecompressToYUV2") ||
          !tjOk(state,
                tjCompressFromYUV(tj.enc, yuv.get(), w, 4, h, samp, &tj.out, &tj.outSize, pipeline::kPageQuality, 0),
                tj.enc, "tjCompressFromYUV")) {
        break;
      }
    }
    benchmark::DoNotOptimize(tj.out);
    tjFree(tj.out);
    tj.out = nullptr;
    tj.outSize = 0;
  }
  reportFaults(state, faults);
  labelPage(state);
}

void BM_FloorPacked(benchmark::State& state) {
  const std::string& jpeg = page(colourArg(state)).jpeg;
  TurboJPEG tj;
  int w = 0, h = 0, samp = 0;
  if (!floorSetUp(state, tj, jpeg, w, h, samp)) return;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  const int pf = samp == TJSAMP_GRAY ? TJPF_GRAY : TJPF_RGB;
  std::vector<unsigned char> pix(static_cast<size_t>(w) * h * tjPixelSize[pf]);
  for (auto _ : state) {
    if (!tjOk(state, tjDecompress2(tj.dec, src, jpeg.size(), pix.data(), w, 0, h, pf, 0), tj.dec, "tjDecompress2") ||
        !tjOk(state,
              tjCompress2(tj.enc, pix.data(), w, 0, h, pf, &tj.out, &tj.outSize,
                          samp == TJSAMP_GRAY ? TJSAMP_GRAY : TJSAMP_420, pipeline::kPageQuality, 0),
              tj.enc, "tjCompress2")) {
      break;
    }
    benchmark::DoNotOptimize(tj.out);
  }
  labelPage(state);
}

void BM_Process(benchmark::State& state) {
  const Page& p = page(colourArg(state));
  const long faults = minorFaults();
  for (auto _ : state) {
    auto r = pipeline::Process(p.jpeg, {});
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  reportFaults(state, faults);
  // One more page, outside the timing, for its memory.
  heapPeak.store(heapInUse.load());
  const long long before = heapInUse.load();
  {
    auto r = pipeline::Process(p.jpeg, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["mem_multiple"] = static_cast<double>(heapPeak.load() - before) / static_cast<double>(p.decodedBytes);
  labelPage(state);
}

void BM_ProcessCrop(benchmark::State& state) {
  const Page& p = page(colourArg(state));
  for (auto _ : state) {
    auto r = pipeline::Process(p.jpeg, {.AutoCrop = true});
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  labelPage(state);
}

void BM_AutoCrop(benchmark::State& state) {
  auto img = pipeline::DecodeImage(page(colourArg(state)).jpeg);
  if (!img) {
    state.SkipWithError(img.error().what());
    return;
  }
  for (auto _ : state) {
    auto crop = pipeline::AutoCrop(*img);
    benchmark::DoNotOptimize(crop);
  }
  labelPage(state);
}

void BM_ShrinkJPEG(benchmark::State& state) {
  const Page& p = page(colourArg(state));
  for (auto _ : state) {
    auto small = pipeline::ShrinkJPEG(p.jpeg, 1600, 60);
    if (!small) state.SkipWithError(small.error().what());
    benchmark::DoNotOptimize(small);
  }
  labelPage(state);
}

void BM_PagesPerSecond(benchmark::State& state) {
  const Page& p = page(true);
  for (auto _ : state) {
    auto r = pipeline::Process(p.jpeg, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("colour, " + std::to_string(state.threads()) + " workers");
  state.SetItemsProcessed(state.iterations());
}

int workers() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1); }

BENCHMARK(BM_Floor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPacked)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Process)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCrop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoCrop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShrinkJPEG)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesPerSecond)
    ->Threads(1)
    ->Threads(std::max(1, workers() / 2))
    ->Threads(workers())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
