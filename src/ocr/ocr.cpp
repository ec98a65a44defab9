#include "src/ocr/ocr.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillpost::ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAvailableText = "text recognition is not available on this computer";

// Tesseract is told this resolution whatever the scan's: its layout analysis was tuned on it and
// the pipeline hands over pages at their own sizes.
constexpr int kSourceDPI = 200;
constexpr int kPSMOrientationOnly = 0;

// The C interfaces' opaque types, declared here rather than taken from the libraries' headers,
// which are not needed at build time and would bring in the C++ interface.
struct TessBaseAPI;
struct Pix;

struct Api {
  TessBaseAPI* (*create)() = nullptr;
  void (*destroy)(TessBaseAPI*) = nullptr;
  int (*init3)(TessBaseAPI*, const char*, const char*) = nullptr;
  void (*setImage2)(TessBaseAPI*, Pix*) = nullptr;
  void (*setPageSegMode)(TessBaseAPI*, int) = nullptr;
  char* (*getUTF8Text)(TessBaseAPI*) = nullptr;
  void (*setSourceResolution)(TessBaseAPI*, int) = nullptr;
  void (*deleteText)(const char*) = nullptr;
  void (*end)(TessBaseAPI*) = nullptr;
  int (*detectOrientationScript)(TessBaseAPI*, int*, float*, const char**, float*) = nullptr;
  Pix* (*pixCreate)(int, int, int) = nullptr;
  std::uint32_t* (*pixGetData)(Pix*) = nullptr;
  int (*pixGetWpl)(Pix*) = nullptr;
  int (*pixSetResolution)(Pix*, int, int) = nullptr;
  void (*pixDestroy)(Pix**) = nullptr;
};

template <class Fn>
bool resolve(void* lib, const char* name, Fn& slot, std::string& missing) {
  if (!missing.empty()) return false;
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

// Why one pair of libraries could not be used: the loader's message, or the missing entry point.
struct LoadFailure {
  std::string opened;   // the loader's message when a library did not load
  std::string missing;  // the entry point not found otherwise

  std::string Detail() const { return opened.empty() ? missing + " missing" : opened; }
};

std::string dlError() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

// Loads Leptonica, then Tesseract, and resolves the entry points. Leptonica goes first so that
// Tesseract's dependency on it (by its soname) binds to the copy just loaded rather than to
// another one. Libraries that loaded stay loaded for the life of the process (Tesseract keeps
// process-wide state that an unload would leave dangling); a failed pair is unloaded.
std::variant<Api, LoadFailure> loadPair(const std::string& leptonica, const std::string& tesseract) {
  void* lept = ::dlopen(leptonica.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lept == nullptr) return LoadFailure{.opened = dlError()};
  void* tess = ::dlopen(tesseract.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (tess == nullptr) {
    LoadFailure f{.opened = dlError()};
    ::dlclose(lept);
    return f;
  }
  Api a;
  std::string missing;
  resolve(tess, "TessBaseAPICreate", a.create, missing);
  resolve(tess, "TessBaseAPIDelete", a.destroy, missing);
  resolve(tess, "TessBaseAPIInit3", a.init3, missing);
  resolve(tess, "TessBaseAPISetImage2", a.setImage2, missing);
  resolve(tess, "TessBaseAPISetPageSegMode", a.setPageSegMode, missing);
  resolve(tess, "TessBaseAPIGetUTF8Text", a.getUTF8Text, missing);
  resolve(tess, "TessBaseAPISetSourceResolution", a.setSourceResolution, missing);
  resolve(tess, "TessDeleteText", a.deleteText, missing);
  resolve(tess, "TessBaseAPIEnd", a.end, missing);
  resolve(tess, "TessBaseAPIDetectOrientationScript", a.detectOrientationScript, missing);
  resolve(lept, "pixCreate", a.pixCreate, missing);
  resolve(lept, "pixGetData", a.pixGetData, missing);
  resolve(lept, "pixGetWpl", a.pixGetWpl, missing);
  resolve(lept, "pixSetResolution", a.pixSetResolution, missing);
  resolve(lept, "pixDestroy", a.pixDestroy, missing);
  if (!missing.empty()) {
    ::dlclose(tess);
    ::dlclose(lept);
    return LoadFailure{.missing = missing};
  }
  return a;
}

base::Error notAvailable(std::string_view suffix) {
  return base::Error::WrapAs(std::string(kNotAvailableText) + std::string(suffix), NotAvailable());
}

// Whether all rows the image's rectangle names lie inside its buffers.
bool wellFormed(const pipeline::Image& img) {
  auto fits = [](std::size_t size, int stride, int rowBytes, int rows) {
    if (stride < rowBytes) return false;
    return size >=
           static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows - 1) + static_cast<std::size_t>(rowBytes);
  };
  const pipeline::Rect& r = pipeline::Bounds(img);
  const int w = r.Width(), h = r.Height();
  if (const auto* g = std::get_if<pipeline::Gray>(&img)) return fits(g->pix.size(), g->stride, w, h);
  if (const auto* y = std::get_if<pipeline::YCbCr>(&img)) return fits(y->y.size(), y->y_stride, w, h);
  const auto& c = std::get<pipeline::RGBA>(img);
  return w <= (1 << 28) && fits(c.pix.size(), c.stride, 4 * w, h);
}

// An 8-bit grey Leptonica image of the page: the luma plane as it is, colour by luminance (the
// same weights as the pipeline's grey copies, 0.299, 0.587 and 0.114).
base::Result<Pix*> toPix(const Api& api, const pipeline::Image& img) {
  const pipeline::Rect& r = pipeline::Bounds(img);
  if (r.Empty()) return base::Fail("the page has no pixels");
  if (!wellFormed(img)) return base::Fail("the page's pixel buffer is shorter than its size");
  const int w = r.Width(), h = r.Height();
  Pix* pix = api.pixCreate(w, h, 8);
  if (pix == nullptr) return base::Fail("leptonica could not read the page");
  std::uint32_t* data = api.pixGetData(pix);
  const int wpl = api.pixGetWpl(pix);
  if (data == nullptr || wpl < (w + 3) / 4) {
    api.pixDestroy(&pix);
    return base::Fail("leptonica could not read the page");
  }

  // Orientation detection reads the resolution from the image itself, recognition from the handle.
  api.pixSetResolution(pix, kSourceDPI, kSourceDPI);

  std::vector<std::uint8_t> scratch;
  const auto* rgba = std::get_if<pipeline::RGBA>(&img);
  if (rgba != nullptr) scratch.resize(static_cast<std::size_t>(w) + 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src;
    if (const auto* g = std::get_if<pipeline::Gray>(&img)) {
      src = g->Row(r.y0 + y);
    } else if (const auto* ycc = std::get_if<pipeline::YCbCr>(&img)) {
      src = ycc->y.data() + static_cast<std::size_t>(y) * ycc->y_stride;
    } else {
      const std::uint8_t* p = rgba->Row(r.y0 + y);
      for (int x = 0; x < w; ++x, p += 4) {
        std::uint32_t r16 = p[0] * 257u, g16 = p[1] * 257u, b16 = p[2] * 257u;
        scratch[x] = static_cast<std::uint8_t>((19595u * r16 + 38470u * g16 + 7471u * b16 + (1u << 15)) >> 24);
      }
      src = scratch.data();
    }
    // Leptonica keeps pixels in native 32-bit words, the leftmost pixel in the most significant
    // byte; the padding after the last pixel stays as pixCreate cleared it.
    std::uint32_t* line = data + static_cast<std::size_t>(y) * wpl;
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      line[x / 4] = (std::uint32_t{src[x]} << 24) | (std::uint32_t{src[x + 1]} << 16) |
                    (std::uint32_t{src[x + 2]} << 8) | std::uint32_t{src[x + 3]};
    }
    if (x < w) {
      std::uint32_t word = 0;
      for (int i = 0; x + i < w; ++i) word |= std::uint32_t{src[x + i]} << (24 - 8 * i);
      line[x / 4] = word;
    }
  }
  return pix;
}

class Tesseract final : public Engine {
 public:
  explicit Tesseract(Options o) : opts_(std::move(o)) {
    if (opts_.Clock == nullptr) opts_.Clock = &base::RealClock();
  }

  base::Result<void> Available(const base::Context& ctx) override {
    if (auto a = load(ctx); !a) return base::Fail(a.error());
    return {};
  }

  base::Result<int> Orientation(const pipeline::Image& page) override {
    return job(page, "osd", [](const Api& api, TessBaseAPI* h) -> base::Result<int> {
      int degrees = 0;
      float orientConf = 0, scriptConf = 0;
      // Points into the handle in the libraries used here: never freed by us.
      const char* script = nullptr;
      if (api.detectOrientationScript(h, &degrees, &orientConf, &script, &scriptConf) == 0) {
        return base::Fail("tesseract: orientation not detected");
      }
      // Tesseract tells how far the page is turned clockwise from upright; turning it on by the
      // rest of the circle sets it upright.
      const int d = ((degrees % 360) + 360) % 360;
      return (360 - d) % 360;
    });
  }

  base::Result<std::string> Recognize(const pipeline::Image& page) override {
    return job(page, "eng", [](const Api& api, TessBaseAPI* h) -> base::Result<std::string> {
      char* text = api.getUTF8Text(h);
      if (text == nullptr) return base::Fail("tesseract: no text");
      std::string out(text);
      api.deleteText(text);
      return out;
    });
  }

 private:
  struct Loaded {
    Api api;
    std::string datapath;
  };

  base::Result<Loaded> load(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (loaded_) return *loaded_;
    if (err_ && (permanent_ || opts_.Clock->Monotonic() < retryAt_)) return base::Fail(*err_);
    err_.reset();
    if (!opts_.Folder) return keep(NotAvailable(), true);

    auto root = opts_.Folder(ctx);
    if (!root) {
      base::Error e = notAvailable(": " + root.error().Message());
      // A download cut short with its scan says nothing about the next attempt.
      if (ctx.Done() || root.error().Is(base::Canceled()) || root.error().Is(base::DeadlineExceeded())) {
        return base::Fail(e);
      }
      retryAt_ = opts_.Clock->Monotonic() + opts_.RetryAfter;
      return keep(e, false);
    }

    std::optional<LoadFailure> bundleFailure;
    const fs::path lept = *root / kLeptonicaFile, tess = *root / kTesseractFile;
    std::error_code ec;
    if (fs::exists(lept, ec) || fs::exists(tess, ec)) {
      auto got = loadPair(lept.string(), tess.string());
      if (auto* api = std::get_if<Api>(&got)) return ready(*api, *root);
      bundleFailure = std::get<LoadFailure>(got);
    }
    // The bundle's libraries are missing or built for another system: the system's own libraries
    // of the same interface read the bundle's language data as well.
    auto got = loadPair(opts_.SystemLeptonica, opts_.SystemTesseract);
    if (auto* api = std::get_if<Api>(&got)) return ready(*api, *root);
    const LoadFailure& f = std::get<LoadFailure>(got);
    std::string suffix = f.opened.empty() ? ": " + f.Detail() : " (" + std::string(kInstallHint) + "): " + f.Detail();
    if (bundleFailure) suffix += "; the bundle's libraries: " + bundleFailure->Detail();
    return keep(notAvailable(suffix), true);
  }

  base::Result<Loaded> ready(const Api& api, const fs::path& root) {
    loaded_ = Loaded{api, (root / kDataFolder).string()};
    return *loaded_;
  }

  std::unexpected<base::Error> keep(base::Error e, bool permanent) {
    err_ = e;
    permanent_ = permanent;
    return base::Fail(std::move(e));
  }

  // One OCR job: a Leptonica image of the page and a handle of its own, initialised with the
  // language, both freed when the job ends.
  template <class Step>
  auto job(const pipeline::Image& page, const char* language, Step step) -> decltype(step(Api{}, nullptr)) {
    auto l = load(base::Context::Background());
    if (!l) return base::Fail(l.error());
    const Api& api = l->api;
    auto pix = toPix(api, page);
    if (!pix) return base::Fail(pix.error());
    Pix* image = *pix;
    TessBaseAPI* h = api.create();
    if (h == nullptr) {
      api.pixDestroy(&image);
      return base::Fail("tesseract: create failed");
    }
    struct Cleanup {
      const Api& api;
      TessBaseAPI* h;
      Pix*& image;
      ~Cleanup() {
        api.end(h);
        api.destroy(h);
        api.pixDestroy(&image);
      }
    } cleanup{api, h, image};
    if (api.init3(h, l->datapath.c_str(), language) != 0) return base::Fail("tesseract: could not load language data");
    if (std::string_view(language) == "osd") api.setPageSegMode(h, kPSMOrientationOnly);
    api.setImage2(h, image);
    api.setSourceResolution(h, kSourceDPI);
    return step(api, h);
  }

  Options opts_;
  std::mutex mu_;                   // held while loading, so concurrent first callers wait for one loading
  std::optional<Loaded> loaded_;    // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_: the kept outcome of a failed loading
  bool permanent_ = false;          // guarded by mu_: err_ is kept for the engine's life
  base::MonoTime retryAt_{};        // guarded by mu_: when a non-permanent err_ lapses
};

}  // namespace

const base::Error& NotAvailable() {
  static const base::Error e{std::string(kNotAvailableText)};
  return e;
}

std::unique_ptr<Engine> New(FolderFunc folder) { return New(Options{.Folder = std::move(folder)}); }

std::unique_ptr<Engine> New(Options options) {
  // Debian's Tesseract runs OpenMP teams inside one page; with pages already in parallel that
  // oversubscribes the cores many times over. The OpenMP runtime reads this once, when it loads
  // with Tesseract, so it is set now, before any loading; a value the user set stays.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  return std::make_unique<Tesseract>(std::move(options));
}

}  // namespace quillpost::ocr
