/*
 * Exercises the engine against Debian's Tesseract and Leptonica with no download. Each test builds
 * a temporary bundle folder whose tessdata links to the system's eng and osd data, and some tests
 * add copied or fake libraries under x64. The engine gets a folder function that points at that
 * folder. A letter rendered from PDF text is the page: recognition must find words from several of
 * its lines, and orientation must undo a known rotation. A fake clock and a folder function that
 * fails on cue check when a loading failure is kept, when loading is tried again, and when the
 * engine falls back to the system libraries.
 */
#include "src/ocr/ocr.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sablekit/pipeline/image/rotate.h"
#include "testing/pdfs/pdfs.h"
#include "testing/support/temp_dir.h"

// Fontconfig, which poppler uses to render the test page, keeps a cache that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so"; }

namespace quillpost::ocr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Where Debian's package keeps its language data; every test bundle links to these files, so that
// package must be installed.
const fs::path kSystemData = "/usr/share/tesseract-ocr/5/tessdata";

// Where the loader finds a system library, so that tests can copy it into a bundle folder.
fs::path systemLibrary(const char* soname) {
  // Tesseract brings its OpenMP runtime, which reads its thread limit once, as it loads: set it
  // first, as the engine does, or this program's pages run OpenMP teams that a loaded machine
  // slows down to a crawl.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  // The library is opened only to ask the loader which file it picked; if it does not load, the
  // soname itself is returned as the path.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return soname;
  link_map* lm = nullptr;
  // The link map's l_name is the path the loader resolved. It is copied into the fs::path before
  // dlclose because it belongs to the loaded object.
  fs::path path = ::dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr ? fs::path(lm->l_name) : fs::path(soname);
  ::dlclose(h);
  return path;
}

// An A4 letter at 200 dpi, rendered from PDF text so that the page carries real glyphs.
const pipeline::Gray& letter() {
  // Rendered once per process and shared by every test.
  static const pipeline::Gray page = [] {
    qp_testing::pdfs::Page p;
    // The empty strings put blank lines between paragraphs; kWords is drawn from these lines.
    p.lines = {"Quarterly report of the northern warehouse",
               "",
               "The delivery of spare parts arrived on Monday morning.",
               "Every crate was counted and checked against the invoice.",
               "Two boxes of bearings were damaged during transport.",
               "The driver signed the form and returned to the depot.",
               "",
               "Stock levels remain above the agreed minimum for all",
               "items except copper wire, which we ordered yesterday.",
               "Please send the corrected invoice to the main office.",
               "",
               "The heating in the loading bay should be repaired soon,",
               "because the forklift batteries lose charge in the cold.",
               "Our team will inventory the shelves again next Friday.",
               "",
               "Kind regards from the warehouse manager"};
    // Page 0 of a one-page PDF at 200 dpi, the resolution the engine declares to Tesseract. A4 at
    // 200 dpi is 1654 by 2339 pixels, the size the blank-page test uses.
    return qp_testing::pdfs::RenderGray(qp_testing::pdfs::Make({p}), 0, 200);
  }();
  return page;
}

// The words the recognised letter must contain, from several lines.
const std::vector<std::string> kWords = {"Quarterly", "warehouse", "invoice", "bearings", "copper", "forklift"};

// A bundle folder with Debian's language data and no libraries of its own.
fs::path dataFolder(const qp_testing::TempDir& dir) {
  // Only language data goes here and no x64 folder, so the engine skips the bundle and loads the
  // system libraries.
  fs::create_directories(dir / "tessdata");
  // eng is the language Recognize initialises its handle with, osd the one Orientation uses.
  fs::create_symlink(kSystemData / "eng.traineddata", dir / "tessdata" / "eng.traineddata");
  fs::create_symlink(kSystemData / "osd.traineddata", dir / "tessdata" / "osd.traineddata");
  return dir.path();
}

FolderFunc folderAt(fs::path root) {
  // Always yields the same root, so these engines never take the retry path of a failed folder.
  return [root](const base::Context&) -> base::Result<fs::path> { return root; };
}

// Whether a library loaded in this process came from under `dir`.
bool loadedFrom(const fs::path& dir) {
  // The callback is a captureless lambda passed as a function pointer, so its state travels
  // through dl_iterate_phdr's void pointer.
  struct Search {
    std::string prefix;
    bool found = false;
  } s{fs::weakly_canonical(dir).string() + "/"};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // The prefix ends in a slash, so a sibling folder whose name only starts with the same
        // letters does not match.
        if (info->dlpi_name != nullptr && std::strncmp(info->dlpi_name, s->prefix.c_str(), s->prefix.size()) == 0) {
          s->found = true;
        }
        // Returning 0 keeps the walk going over every loaded object.
        return 0;
      },
      &s);
  // Libraries that loaded are never unloaded, so this reports any load in the process. Each test's
  // own TempDir keeps the paths apart.
  return s.found;
}

void expectWords(const std::string& text) {
  // EXPECT rather than ASSERT, so one run reports every missing word.
  for (const auto& w : kWords) EXPECT_THAT(text, HasSubstr(w));
}

TEST(OCRRecognize, ReadsTheTextOfEveryImageLayout) {
  qp_testing::TempDir dir;
  auto engine = New(folderAt(dataFolder(dir)));
  // Loading is checked once up front, so a loading failure shows here and not as a failure of one
  // layout.
  ASSERT_TRUE(engine->Available(base::Context::Background()).has_value());

  const pipeline::Gray& g = letter();
  const int w = g.rect.Width(), h = g.rect.Height();
  // Same pixels and stride with only the rectangle moved to (30,40), which checks that the grey
  // conversion reads rows through the rectangle's y0.
  pipeline::Gray shifted = g;  // the same pixels with the rectangle away from (0,0)
  shifted.rect = {30, 40, 30 + w, 40 + h};
  pipeline::RGBA rgba = pipeline::AllocRGBA(w, h);
  // The luma plane is the grey pixels with the grey stride. The engine reads only y, so the
  // neutral 128 chroma planes just make the image complete.
  pipeline::YCbCr ycc;
  ycc.rect = g.rect;
  ycc.y_stride = g.stride;
  ycc.c_stride = w;
  ycc.y = g.pix;
  ycc.cb.assign(static_cast<std::size_t>(w) * h, 128);
  ycc.cr.assign(static_cast<std::size_t>(w) * h, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Grey goes into R, G and B. The luminance weights 19595, 38470 and 7471 add up to 65536, so
      // the engine gives v back: v=200 gives r16=51400, and (65536*51400+32768)>>24 is 200.
      std::uint8_t v = g.At(x, y), *p = rgba.Row(y) + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  // pipeline::Image is a variant, so each case holds its own copy of the page.
  const struct {
    const char* name;
    pipeline::Image page;
  } cases[] = {{"grey", g}, {"grey off origin", shifted}, {"colour", rgba}, {"luma planes", ycc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = engine->Recognize(c.page);
    // ASSERT stops at the first layout that fails and shows the engine's message.
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    expectWords(*text);
  }
}

TEST(OCROrientation, TellsTheTurnThatSetsThePageUpright) {
  qp_testing::TempDir dir;
  // No Available call: the first Orientation loads the libraries through job.
  auto engine = New(folderAt(dataFolder(dir)));
  for (int turned : {0, 90, 180, 270}) {
    SCOPED_TRACE(turned);
    auto page = pipeline::Rotate(letter(), turned);
    ASSERT_TRUE(page.has_value());
    auto deg = engine->Orientation(*page);
    ASSERT_TRUE(deg.has_value()) << deg.error().Message();
    // For turned=90 this is 270. The % 360 maps the upright page to 0 rather than 360, as
    // Orientation itself does.
    EXPECT_EQ(*deg, (360 - turned) % 360);
    // The answer, applied, gives the upright page.
    EXPECT_EQ((turned + *deg) % 360, 0);
  }
}

// toPix rejects each of these pages before any Tesseract handle exists, in both jobs alike.
TEST(OCRPages, BadImagesFailClearly) {
  qp_testing::TempDir dir;
  auto engine = New(folderAt(dataFolder(dir)));
  pipeline::Gray empty;
  pipeline::Gray short_buffer = pipeline::NewGray(100, 100);
  // 100 rows of 100 bytes need at least 99*100+100 = 10000 bytes at any stride of 100 or more;
  // 5000 bytes is not enough.
  short_buffer.pix.resize(5000);
  pipeline::RGBA narrow_stride = pipeline::NewRGBA(100, 10);
  // A 100-pixel RGBA row is 400 bytes, so a 40-byte stride fails the stride check before the size
  // is looked at.
  narrow_stride.stride = 40;
  const struct {
    const char* name;
    pipeline::Image page;
    const char* error;
  } cases[] = {{"no pixels", empty, "the page has no pixels"},
               {"buffer too short", short_buffer, "shorter than its size"},
               {"rows overlap", narrow_stride, "shorter than its size"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = engine->Recognize(c.page);
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error().Message(), HasSubstr(c.error));
    auto deg = engine->Orientation(c.page);
    ASSERT_FALSE(deg.has_value());
    EXPECT_THAT(deg.error().Message(), HasSubstr(c.error));
  }
}

TEST(OCRPages, ABlankPageHasNoTextAndNoOrientation) {
  qp_testing::TempDir dir;
  auto engine = New(folderAt(dataFolder(dir)));
  // All white at A4 size: nothing for either job to find.
  pipeline::Gray blank = pipeline::NewGray(1654, 2339);
  std::fill(blank.pix.begin(), blank.pix.end(), 255);
  auto text = engine->Recognize(blank);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // An empty text is a success for Recognize.
  EXPECT_EQ(*text, "");
  auto deg = engine->Orientation(blank);
  ASSERT_FALSE(deg.has_value());
  // With no glyphs, DetectOrientationScript returns 0; the error is Orientation's own and does not
  // wrap NotAvailable.
  EXPECT_EQ(deg.error().Message(), "tesseract: orientation not detected");
}

TEST(OCRPages, MissingLanguageDataFailsThePageNotTheEngine) {
  qp_testing::TempDir dir;
  // tessdata exists but is empty. Loading never reads language data, so Available succeeds and
  // each page fails in init3.
  fs::create_directories(dir / "tessdata");
  auto engine = New(folderAt(dir.path()));
  ASSERT_TRUE(engine->Available(base::Context::Background()).has_value());
  auto text = engine->Recognize(letter());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "tesseract: could not load language data");
  // A failure of one page: callers keep using the engine.
  EXPECT_FALSE(text.error().Is(NotAvailable()));
}

TEST(OCRPages, ConcurrentPagesEachSucceed) {
  qp_testing::TempDir dir;
  std::atomic<int> fetches{0};
  // Counts the folder function's calls to show that loading happens once.
  auto engine = New([&, root = dataFolder(dir)](const base::Context&) -> base::Result<fs::path> {
    ++fetches;
    return root;
  });
  // Rotated by 90, so the expected answer is 270.
  auto upright = pipeline::Rotate(letter(), 90);
  ASSERT_TRUE(upright.has_value());
  constexpr int kThreads = 4;
  // Prefilled with a failure, so a slot no thread wrote to reads as failed.
  std::vector<base::Result<std::string>> texts(kThreads, base::Fail("not run"));
  std::vector<base::Result<int>> turns(kThreads, base::Fail("not run"));
  {
    // jthreads join as the block ends, before any result is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          texts[i] = engine->Recognize(letter());
        } else {
          turns[i] = engine->Orientation(*upright);
        }
      });
    }
  }
  EXPECT_EQ(fetches.load(), 1);  // concurrent first callers share one loading
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(texts[i].has_value()) << texts[i].error().Message();
      expectWords(*texts[i]);
    } else {
      ASSERT_TRUE(turns[i].has_value()) << turns[i].error().Message();
      // (360 - 90) % 360.
      EXPECT_EQ(*turns[i], 270);
    }
  }
}

TEST(OCRLoading, WithoutAFolderFunctionNothingLoads) {
  // With no Folder function, load keeps NotAvailable for the engine's life without trying
  // anything.
  auto engine = New(FolderFunc{});
  auto got = engine->Available(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  // The bare text: there is no suffix because nothing was attempted.
  EXPECT_EQ(got.error().Message(), "text recognition is not available on this computer");
  EXPECT_TRUE(got.error().Is(NotAvailable()));
  auto text = engine->Recognize(letter());
  ASSERT_FALSE(text.has_value());
  // Recognize's job answers the same kept error.
  EXPECT_TRUE(text.error().Is(NotAvailable()));
}

// A folder function that fails for the first `failures` calls with `why`, then gives `root`.
struct FlakyFolder {
  fs::path root;
  int failures = 0;
  base::Error why{"download tess.zip: connection refused"};
  int calls = 0;

  FolderFunc Func() {
    // Captures this, so the FlakyFolder must outlive the engine; each test declares it first, so
    // it is destroyed last.
    return [this](const base::Context&) -> base::Result<fs::path> {
      if (++calls <= failures) return base::Fail(why);
      return root;
    };
  }
};

TEST(OCRLoading, AFailedDownloadIsKeptForAWhileThenTriedAgain) {
  qp_testing::TempDir dir;
  FlakyFolder folder{.root = dataFolder(dir), .failures = 1};
  base::FakeClock clock;
  // A fake clock, so the one-minute wait is stepped through without sleeping.
  auto engine = New(Options{.Folder = folder.Func(), .Clock = &clock, .RetryAfter = std::chrono::minutes(1)});

  auto first = engine->Available(base::Context::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(),
            "text recognition is not available on this computer: download tess.zip: connection refused");
  EXPECT_TRUE(first.error().Is(NotAvailable()));

  // At 59 s the clock is still before retryAt_, so the kept error comes back without a call to the
  // folder function.
  clock.Advance(std::chrono::seconds(59));
  auto again = engine->Available(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), first.error().Message());
  EXPECT_EQ(folder.calls, 1);

  // At 60 s the clock equals retryAt_ and is no longer before it, so loading runs again and
  // succeeds.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(engine->Available(base::Context::Background()).has_value());
  EXPECT_EQ(folder.calls, 2);
  EXPECT_TRUE(engine->Available(base::Context::Background()).has_value());
  EXPECT_EQ(folder.calls, 2);  // loaded once for good
}

TEST(OCRLoading, ACancelledDownloadIsTriedAgainAtOnce) {
  qp_testing::TempDir dir;
  base::FakeClock clock;
  const struct {
    const char* name;
    base::Error why;
    bool cancelContext;
  } cases[] = {
      {"the scan's context ended", base::Error("download tess.zip: aborted"), true},
      {"the download says it was cancelled", base::Error::Wrap("download tess.zip: ", base::Canceled()), false},
      {"the download ran out of time", base::Error::Wrap("download tess.zip: ", base::DeadlineExceeded()), false},
  };
  fs::path root = dataFolder(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyFolder folder{.root = root, .failures = 1, .why = c.why};
    // The clock is never advanced, so a success on the second call shows that the first failure
    // was not kept.
    auto engine = New(Options{.Folder = folder.Func(), .Clock = &clock});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context is done before the first call, which is enough for load to leave the error
    // unkept even though the error itself does not say it was cancelled.
    if (c.cancelContext) cancel();
    auto first = engine->Available(ctx);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().Is(NotAvailable()));
    EXPECT_TRUE(engine->Available(base::Context::Background()).has_value());
    EXPECT_EQ(folder.calls, 2);
  }
}

// Library files to put in the bundle's folder, "" for none.
struct BundleLibs {
  std::string leptonica;  // a system library's file name to copy, or "garbage"
  std::string tesseract;
};

void placeLibs(const qp_testing::TempDir& dir, const BundleLibs& libs) {
  fs::create_directories(dir / "x64");
  auto place = [&](const std::string& what, std::string_view file) {
    if (what.empty()) return;
    if (what == "garbage") {
      // Not a library for this system, so dlopen fails and the loader's message becomes the
      // failure's opened text.
      qp_testing::WriteFile(dir / file, "MZ this is no library for this system");
    } else {
      // A real system library under the bundle's .dll file name; dlopen goes by the file's
      // contents, not its extension.
      fs::copy_file(systemLibrary(what.c_str()), dir / file);
    }
  };
  place(libs.leptonica, kLeptonicaFile);
  place(libs.tesseract, kTesseractFile);
}

TEST(OCRLoading, TheBundlesOwnLibrariesAreUsedWhenTheyLoad) {
  qp_testing::TempDir dir;
  placeLibs(dir, {"liblept.so.5", "libtesseract.so.5"});
  // No system libraries to fall back on: only the bundle's can make this work.
  auto engine = New(Options{.Folder = folderAt(dataFolder(dir)),
                            .SystemLeptonica = "liblept-absent.so.0",
                            .SystemTesseract = "libtesseract-absent.so.0"});
  auto got = engine->Available(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The libraries were opened from the bundle's x64 folder and stay loaded for the rest of the
  // process.
  EXPECT_TRUE(loadedFrom(dir / "x64"));
  auto text = engine->Recognize(letter());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  expectWords(*text);
}

TEST(OCRLoading, BrokenBundleLibrariesFallBackToTheSystemOrFailClearly) {
  const struct {
    const char* name;
    BundleLibs libs;
    bool systemPresent;
    std::vector<std::string> errorParts;  // empty: loads
  } cases[] = {
      {"no libraries in the bundle", {}, true, {}},
      {"not a library for this system", {"garbage", "garbage"}, true, {}},
      {"only one of the two", {"", "libtesseract.so.5"}, true, {}},
      {"no system libraries either",
       {"garbage", "garbage"},
       false,
       {"text recognition is not available on this computer (install the libtesseract5 package): ",
        "liblept-absent.so.0: ", "; the bundle's libraries: ", "leptonica-1.80.0.dll"}},
      {"the bundle's Tesseract lacks its entry points",
       {"liblept.so.5", "libz.so.1"},
       false,
       {"the bundle's libraries: TessBaseAPICreate missing"}},
      {"no libraries anywhere",
       {},
       false,
       {"text recognition is not available on this computer (install the libtesseract5 package): "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp_testing::TempDir dir;
    placeLibs(dir, c.libs);
    Options o{.Folder = folderAt(dataFolder(dir))};
    if (!c.systemPresent) {
      o.SystemLeptonica = "liblept-absent.so.0";
      o.SystemTesseract = "libtesseract-absent.so.0";
    }
    auto engine = New(std::move(o));
    auto got = engine->Available(base::Context::Background());
    if (c.errorParts.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The fallback leaves no bundle library loaded, because a failed pair is closed.
      EXPECT_FALSE(loadedFrom(dir / "x64"));
      auto deg = engine->Orientation(letter());
      ASSERT_TRUE(deg.has_value()) << deg.error().Message();
      // The upright letter needs no turn.
      EXPECT_EQ(*deg, 0);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(NotAvailable()));
    for (const auto& part : c.errorParts) EXPECT_THAT(got.error().Message(), HasSubstr(part));
    // Files that are there and do not load stay unusable: the failure is kept, not retried.
    auto again = engine->Recognize(letter());
    ASSERT_FALSE(again.has_value());
    // The same message, from the kept error that job's load returns.
    EXPECT_EQ(again.error().Message(), got.error().Message());
    EXPECT_FALSE(loadedFrom(dir / "x64"));
  }
}

}  // namespace
}  // namespace quillpost::ocr
