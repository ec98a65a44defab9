#include "src/scan/sane/sane.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/scan/sane/test_device_test.h"
#include "src/scan/wia/backend.h"
#include "testing/support/temp_dir.h"

// SANE's test backend loses its reader's buffer when a scan is cancelled while the reader is
// still winding down; that is the backend's, not ours, and must not fail these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test.so\n"; }

namespace {
std::mutex openedMu;
std::map<std::string, SANE_Handle> opened;  // guarded by openedMu; the last handle of each device
std::atomic<int> starts{0};                 // calls of sane_start
std::atomic<int> reads{0};                  // calls of sane_read that returned data
}  // namespace

// Every SANE device the code under test opens is noted, so a test can change a test-device option
// on that very handle in the middle of a scan, as a jam would come then.
extern "C" SANE_Status sane_open(SANE_String_Const name, SANE_Handle* handle) {
  using Open = SANE_Status (*)(SANE_String_Const, SANE_Handle*);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "sane_open"));
  SANE_Status st = real(name, handle);
  if (st == SANE_STATUS_GOOD) {
    std::lock_guard lock(openedMu);
    opened[name] = *handle;
  }
  return st;
}

// Starts and reads are counted, so a test can tell that a page is under way, and how much of it
// was read after a cut.
extern "C" SANE_Status sane_start(SANE_Handle h) {
  using Start = SANE_Status (*)(SANE_Handle);
  static const auto real = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "sane_start"));
  SANE_Status st = real(h);
  starts.fetch_add(1);
  starts.notify_all();
  return st;
}

extern "C" SANE_Status sane_read(SANE_Handle h, SANE_Byte* buf, SANE_Int max, SANE_Int* len) {
  using Read = SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
  static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "sane_read"));
  SANE_Status st = real(h, buf, max, len);
  if (st == SANE_STATUS_GOOD) reads.fetch_add(1);
  return st;
}

namespace quillpost::scan::sane {
namespace {

namespace pipeline = sablekit::pipeline;

class SaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseSaneTestDevice(); }

  struct Scanned {
    std::vector<pipeline::Image> pages;
    base::Result<void> result;
  };
  Scanned scan(const std::string& id, const Settings& s) {
    Scanned out;
    out.result = wia_.Scan(base::Context::Background(), id, s, [&](const Page& p) {
      EXPECT_TRUE(p.AutoCrop);
      auto img = pipeline::DecodeImage(qp_testing::ReadFile(p.Path));
      ASSERT_TRUE(img) << img.error().Message();
      out.pages.push_back(std::move(*img));
    });
    return out;
  }

  qp_testing::TempDir tmp_;
  wia::WiaBackend wia_{NewAutomation(), tmp_.path()};
};

// Share of pixels that are neither near black nor near white.
double midTones(const pipeline::Image& img) {
  const auto* g = std::get_if<pipeline::Gray>(&img);
  if (g == nullptr) return -1;
  int mid = 0;
  for (int y = 0; y < g->rect.Height(); ++y) {
    for (int x = 0; x < g->rect.Width(); ++x) {
      auto v = g->At(x, y);
      mid += v > 40 && v < 215;
    }
  }
  return static_cast<double>(mid) / (g->rect.Width() * g->rect.Height());
}

TEST_F(SaneTest, ListsTheTestDevices) {
  auto list = wia_.List(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, "test:0");
  EXPECT_EQ((*list)[0].Name, "Noname frontend-tester");
  EXPECT_EQ((*list)[1].Id, "test:1");
}

TEST_F(SaneTest, PropertiesMapSourceModeAndResolution) {
  auto props = wia_.Props(base::Context::Background(), "test:0");
  ASSERT_TRUE(props) << props.error().Message();
  std::map<std::string, base::Json> values;
  for (const auto& p : *props) values[p.Id + (p.ForItem ? "i" : "")] = p.Value;
  EXPECT_EQ(values["3086"], 3);   // feeder and flatbed
  EXPECT_EQ(values["3088"], 2);   // the flatbed is selected at first
  EXPECT_EQ(values["6146i"], 2);  // grey
  EXPECT_EQ(values["4104i"], 8);
  EXPECT_TRUE(values["6147i"].is_number_integer());

  auto missing = wia_.Props(base::Context::Background(), "test:7");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(NotFound()));
}

TEST_F(SaneTest, FlatbedPagesInEachColourModeAndResolution) {
  struct Case {
    Settings settings;
    bool colour;
    bool lineArt;
    int width;  // 80 mm at the resolution
  } cases[] = {
      {{.Source = "flatbed", .DPI = 100, .PixelType = "Gray"}, false, false, 315},
      {{.Source = "flatbed", .DPI = 50, .PixelType = "RGB"}, true, false, 157},
      {{.Source = "flatbed", .DPI = 100, .PixelType = "BlackWhite"}, false, true, 315},
      {{.Source = "flatbed", .DPI = 200, .PixelType = "Gray"}, false, false, 630},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.PixelType + " " + std::to_string(c.settings.DPI));
    auto s = scan("test:0", c.settings);
    ASSERT_TRUE(s.result) << s.result.error().Message();
    ASSERT_EQ(s.pages.size(), 1u);
    const auto& img = s.pages[0];
    EXPECT_NEAR(pipeline::Bounds(img).Width(), c.width, 2);
    EXPECT_EQ(std::holds_alternative<pipeline::Gray>(img), !c.colour);
    if (!c.colour) {
      double mid = midTones(img);
      if (c.lineArt) {
        EXPECT_LT(mid, 0.05);
      } else {
        EXPECT_GT(mid, 0.2);
      }
    }
  }
}

// What a settings page offers for the device, under the names saved settings use, and what each
// choice scans.
TEST_F(SaneTest, SourceDuplexAndResolutionChoices) {
  auto props = wia_.Props(base::Context::Background(), "test:0");
  ASSERT_TRUE(props) << props.error().Message();
  std::map<std::string, Prop> named;
  for (const auto& p : *props) named[p.Id] = p;
  ASSERT_TRUE(named.contains("Source") && named.contains("Duplex") && named.contains("DPI"));
  EXPECT_FALSE(named["Source"].ReadOnly);
  EXPECT_THAT(named["Source"].Options, ::testing::ElementsAre("feeder", "flatbed"));
  EXPECT_TRUE(named["Duplex"].ReadOnly);  // no duplex unit
  EXPECT_THAT(named["DPI"].Options, ::testing::ElementsAre(75, 100, 150, 200, 300, 400, 600, 1200));

  const std::map<std::string, std::size_t> pagesFrom = {{"feeder", 10}, {"flatbed", 1}};
  for (const auto& source : named["Source"].Options) {
    SCOPED_TRACE(source.dump());
    auto s = scan("test:0", {.Source = source.get<std::string>(), .DPI = 150, .PixelType = "Gray"});
    ASSERT_TRUE(s.result) << s.result.error().Message();
    ASSERT_EQ(s.pages.size(), pagesFrom.at(source.get<std::string>()));
    EXPECT_NEAR(pipeline::Bounds(s.pages[0]).Width(), 472, 2);  // 80 mm at 150 DPI
  }
}

TEST_F(SaneTest, AutomaticSourceIsTheFeederWhenThereIsOne) {
  auto s = scan("test:0", {.DPI = 50, .PixelType = "Gray"});
  ASSERT_TRUE(s.result) << s.result.error().Message();
  EXPECT_EQ(s.pages.size(), 10u);
}

TEST_F(SaneTest, FeederRunsEmptyAfterTenSheets) {
  auto s = scan("test:1", {.Source = "feeder", .DPI = 50, .PixelType = "Gray"});
  ASSERT_TRUE(s.result) << s.result.error().Message();
  EXPECT_EQ(s.pages.size(), 10u);
}

TEST_F(SaneTest, EmptyFeederIsThePaperEmptyCode) {
  // Straight through the automation, so the eleventh sheet's failure can be seen as it comes.
  auto automation = NewAutomation();
  auto manager = automation->CreateDeviceManager();
  ASSERT_TRUE(manager) << manager.error().Message();
  auto infos = (*manager)->DeviceInfos();
  ASSERT_TRUE(infos);
  auto info = (*infos)->Item(1);
  ASSERT_TRUE(info);
  auto device = (**info).Connect();
  ASSERT_TRUE(device) << device.error().Message();
  auto props = (*device)->Properties();
  ASSERT_TRUE(props);
  bool selected = false;
  for (int i = 1; i <= *(*props)->Count(); ++i) {
    auto p = *(*props)->Item(i);
    if (*p->PropertyID() != wia::kDocumentHandlingSelect) continue;
    EXPECT_FALSE(p->Set(wia::kFeeder | wia::kDuplex));  // the test device has no duplex unit
    ASSERT_TRUE(p->Set(wia::kFeeder));
    EXPECT_EQ(std::get<std::int64_t>(*p->Get()), wia::kFeeder);
    selected = true;
  }
  ASSERT_TRUE(selected);
  auto item = *(*(*device)->Items())->Item(1);
  for (int sheet = 0; sheet < 10; ++sheet) ASSERT_TRUE(item->Transfer(wia::kFormatJPEG)) << sheet;
  auto empty = item->Transfer(wia::kFormatJPEG);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(wia::HasCode(empty.error(), wia::kPaperEmpty)) << empty.error().Message();
  EXPECT_FALSE(item->Transfer("{00000000-0000-0000-0000-000000000000}"));
}

// Sets a text option of the test device on an open handle.
void setTextOption(SANE_Handle h, const char* name, const std::string& value) {
  SANE_Int count = 0;
  ASSERT_EQ(sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, name) != 0) continue;
    std::string buf = value;
    buf.resize(std::max(static_cast<std::size_t>(std::max(d->size, 0)), value.size() + 1), '\0');
    ASSERT_EQ(sane_control_option(h, i, SANE_ACTION_SET_VALUE, buf.data(), nullptr), SANE_STATUS_GOOD) << name;
    return;
  }
  FAIL() << "no option " << name;
}

// Sets a whole-number or flag option of the test device on an open handle.
void setWordOption(SANE_Handle h, const char* name, SANE_Word value) {
  SANE_Int count = 0;
  ASSERT_EQ(sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, name) != 0) continue;
    ASSERT_EQ(sane_control_option(h, i, SANE_ACTION_SET_VALUE, &value, nullptr), SANE_STATUS_GOOD) << name;
    return;
  }
  FAIL() << "no option " << name;
}

// The test device reads slowly while the object lives: 2 KiB a read, and the driver's longest
// pause (200 ms) between the blocks its reader hands on.
struct SlowReads {
  std::string device;
  explicit SlowReads(std::string d) : device(std::move(d)) { set(true); }
  ~SlowReads() { set(false); }
  void set(bool slow) {
    // The test device keeps its options from one opening to the next.
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane_open(device.c_str(), &h), SANE_STATUS_GOOD);
    setWordOption(h, "read-limit", slow ? SANE_TRUE : SANE_FALSE);
    setWordOption(h, "read-delay", slow ? SANE_TRUE : SANE_FALSE);
    if (slow) {
      setWordOption(h, "read-limit-size", 2048);
      setWordOption(h, "read-delay-duration", 200000);
    }
    sane_close(h);
  }
};

// A stopping agent's abort, from another thread, cuts the page the driver is reading: the scan
// ends cancelled at once, without that page and without reading the rest of it.
TEST_F(SaneTest, AbortCutsThePageUnderWayFromAnotherThread) {
  SlowReads slow("test:1");
  // About 1.1 MB at 300 dpi: some 550 reads, seconds.
  const int before = starts.load();
  int pages = 0;
  std::optional<base::Result<void>> result;
  std::jthread scanner([&] {
    result = wia_.Scan(base::Context::Background(), "test:1", {.Source = "feeder", .DPI = 300, .PixelType = "Gray"},
                       [&](const Page&) { ++pages; });
  });
  for (int n = starts.load(); n == before; n = starts.load()) starts.wait(n);
  EXPECT_TRUE(wia_.Abort("test:1"));
  const int readBeforeCut = reads.load();
  scanner.join();
  const int readAfterCut = reads.load() - readBeforeCut;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::Canceled())) << result->error().Message();
  EXPECT_EQ(pages, 0);
  // At most the read under way at the cut; the page has hundreds.
  EXPECT_LE(readAfterCut, 1);
}

TEST_F(SaneTest, JamOrOpenCoverAfterPagesEndsTheScanWithTheError) {
  struct Case {
    const char* status;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {"SANE_STATUS_JAMMED", wia::kPaperJam, "jammed"},
      {"SANE_STATUS_COVER_OPEN", wia::kCoverOpen, "cover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int pages = 0;
    auto result = wia_.Scan(base::Context::Background(), "test:1", {.Source = "feeder", .DPI = 50, .PixelType = "Gray"},
                            [&](const Page& p) {
                              ++pages;
                              if (p.Index != 1) return;
                              // The device fails the third sheet as it is read.
                              std::lock_guard lock(openedMu);
                              setTextOption(opened.at("test:1"), "read-return-value", c.status);
                            });
    EXPECT_EQ(pages, 2);
    ASSERT_FALSE(result);
    EXPECT_TRUE(wia::HasCode(result.error(), c.code)) << result.error().Message();
    EXPECT_THAT(result.error().Message(), ::testing::StartsWith("the scanner did not return a page: "));
    EXPECT_THAT(result.error().Message(), ::testing::HasSubstr(c.text));

    // The test device keeps its options from one opening to the next: back to normal reads.
    SANE_Handle h = nullptr;
    ASSERT_EQ(sane_open("test:1", &h), SANE_STATUS_GOOD);
    setTextOption(h, "read-return-value", "Default");
    sane_close(h);
  }
  EXPECT_EQ(scan("test:1", {.Source = "feeder", .DPI = 50, .PixelType = "Gray"}).pages.size(), 10u);
}

// A driver's reader thread asks for asynchronous cancellation and is cancelled while the scan
// stops. Were it cancelled inside the dynamic loader's lock, the lock would stay held for ever and
// the next thread that needs it (a first thread_local, a dlopen) would hang: so the program keeps
// every cancellation deferred. The thread here loads and unloads a library all the time, as close
// as a test gets to catching the loader's lock at the moment of a cancel. In a child of its own,
// whose alarm ends a hang.
TEST(SaneDriverThreads, ACancelledReaderNeverLeavesTheLoaderLockHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);
        // Looked up as a driver's call would find it: the program's exported symbol first.
        using SetType = int (*)(int, int*);
        const auto setType = reinterpret_cast<SetType>(::dlsym(RTLD_DEFAULT, "pthread_setcanceltype"));
        struct Reader {
          SetType setType;
          std::atomic<int> loads{0};
        };
        for (int round = 0; round < 40; ++round) {
          Reader reader{setType};
          pthread_t thread;
          auto run = [](void* arg) -> void* {
            auto* r = static_cast<Reader*>(arg);
            // No local whose address escapes: the sanitizer does not clear the shadow of a frame
            // that a cancellation unwinds.
            r->setType(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
            for (;;) {
              if (void* lib = ::dlopen("libm.so.6", RTLD_NOW)) ::dlclose(lib);
              r->loads.fetch_add(1);
              ::pthread_testcancel();
            }
          };
          if (::pthread_create(&thread, nullptr, run, &reader) != 0) ::_exit(3);
          while (reader.loads.load() < 20) ::sched_yield();
          ::pthread_cancel(thread);
          ::pthread_join(thread, nullptr);
        }
        // The loader's lock is free: a library still loads, and a new thread starts and ends.
        void* lib = ::dlopen("libz.so.1", RTLD_NOW);
        std::thread([] {}).join();
        ::_exit(lib != nullptr ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillpost::scan::sane
