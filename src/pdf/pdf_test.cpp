#include "src/pdf/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/pipeline/image/gray.h"
#include "src/pdf/protocol_internal.h"
#include "testing/pages/pages.h"
#include "testing/pdfs/pdfs.h"
#include "testing/support/temp_dir.h"
#include "testing/symbols/library_symbols.h"

namespace quillpost::pdf {
namespace {

namespace pdfs = qp_testing::pdfs;
namespace pages = qp_testing::pages;
using sablekit::pipeline::Bounds;
using ::testing::HasSubstr;
const base::Context kBackground = base::Context::Background();

Helper child(std::vector<std::string> args = {}) {
  Helper h;
  h.program = QP_PDF_CHILD;
  h.args = std::move(args);
  return h;
}

// The colour of one pixel as R, G, B.
std::array<int, 3> pixel(const Image& img, int x, int y) {
  std::vector<std::uint8_t> row(4 * static_cast<std::size_t>(Bounds(img).Width()));
  sablekit::pipeline::RowToRGBA(img, y, row.data());
  return {row[4 * x], row[4 * x + 1], row[4 * x + 2]};
}

TEST(RenderTest, PagesAtTheAskedWidthInOrder) {
  std::vector<pdfs::Page> pages(3);
  pages[0].redBlock = true;
  pages[1].lines = {"Hello"};
  pages[2] = {.width = 842, .height = 595, .imageWidth = 40, .imageHeight = 30};  // landscape
  Rendered r = Render(child(), pdfs::Make(pages), 0, 2000);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.pages.size(), 3u);
  EXPECT_EQ(Bounds(r.pages[0]).Width(), 2000);
  EXPECT_EQ(Bounds(r.pages[0]).Height(), 2830);  // 2000 × 842 / 595
  EXPECT_EQ(Bounds(r.pages[2]).Width(), 2000);
  EXPECT_EQ(Bounds(r.pages[2]).Height(), 1413);
  // The red block sits in the top left quarter of the first page only: the page order and the
  // colour channels both survive the trip.
  EXPECT_THAT(pixel(r.pages[0], 100, 100), ::testing::ElementsAre(255, 0, 0));
  EXPECT_THAT(pixel(r.pages[0], 1900, 2700), ::testing::ElementsAre(255, 255, 255));
  EXPECT_THAT(pixel(r.pages[1], 100, 100), ::testing::ElementsAre(255, 255, 255));
}

TEST(RenderTest, TurnedPageIsRenderedUpright) {
  // An A4 portrait page with /Rotate 90 shows as landscape.
  Rendered r = Render(child(), pdfs::Make({{.rotate = 90, .redBlock = true}}), 0, 1000);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(Bounds(r.pages[0]).Width(), 1000);
  EXPECT_EQ(Bounds(r.pages[0]).Height(), 707);
}

TEST(RenderTest, MaximumPages) {
  std::string pdf = pdfs::TextPages(5);
  const struct {
    int maxPages;
    std::size_t want;
  } cases[] = {{1, 1}, {0, 5}, {-3, 5}, {9, 5}, {5, 5}};
  for (const auto& c : cases) {
    Rendered r = Render(child(), pdf, c.maxPages, 100);
    ASSERT_FALSE(r.error) << c.maxPages << ": " << r.error->Message();
    EXPECT_EQ(r.pages.size(), c.want) << c.maxPages;
  }
}

TEST(RenderTest, WidthZeroIsThePageSizeAt72Dpi) {
  Rendered r = Render(child(), pdfs::TextPages(1), 1, 0);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(Bounds(r.pages[0]).Width(), 595);
  EXPECT_EQ(Bounds(r.pages[0]).Height(), 842);
}

TEST(RenderTest, FailingPageIsAnErrorWithThePagesBeforeIt) {
  // The third page is a strip too high to render at this width.
  std::vector<pdfs::Page> pages(5);
  pages[2] = {.width = 1, .height = 14400};
  Rendered r = Render(child(), pdfs::Make(pages), 0, 2000);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "page 3: page too large to render");
  EXPECT_EQ(r.pages.size(), 2u);
}

TEST(RenderTest, MissingPageObjectIsAnErrorNotAShorterDocument) {
  // The page tree claims five pages; the library skips the one whose object is missing.
  Rendered r = Render(child(), pdfs::WithMissingPage(5, 3), 0, 100);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(), ::testing::MatchesRegex("page [0-9]: page cannot be read"));
  EXPECT_LT(r.pages.size(), 5u);
}

TEST(RenderTest, BadInput) {
  std::string pdf = pdfs::TextPages(2);
  const struct {
    const char* name;
    std::string pdf;
    const char* want;
  } cases[] = {
      {"empty", "", "empty PDF"},
      {"not a PDF", "hello, world", "PDF cannot be opened"},
      {"first bytes only", pdfs::Truncated(pdf, 20), "PDF cannot be opened"},
  };
  for (const auto& c : cases) {
    Rendered r = Render(child(), c.pdf, 0, 100);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->Message(), c.want) << c.name;
    EXPECT_TRUE(r.pages.empty()) << c.name;
  }
}

TEST(RenderTest, TruncatedFileGivesPagesOrAnErrorNeverACrash) {
  std::string pdf = pdfs::Mixed(4);
  for (std::size_t keep : {pdf.size() / 4, pdf.size() / 2, pdf.size() - 30}) {
    Rendered r = Render(child(), pdfs::Truncated(pdf, keep), 0, 100);
    if (r.error) {
      EXPECT_FALSE(r.error->Is(ErrStopped())) << keep << ": " << r.error->Message();
    }
  }
}

TEST(RenderTest, ForgedPageCountCostsOnePageNotMillions) {
  Helper h = child();
  h.limits.cpuSeconds = 20;
  std::string pdf = pdfs::WithPageCount(2'000'000'000);
  // The library refuses the claim (no pages, or the one real page), within the CPU limit; the
  // raw count then finds the one page object.
  Rendered r = Render(h, pdf, 0, 100);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_LE(r.pages.size(), 1u);
  EXPECT_EQ(PageCount(kBackground, h, pdf), 1);
}

TEST(RenderTest, ConcurrentCallsGetTheirOwnChildren) {
  // Each child must see only its own pipes: a leaked write end would keep another call waiting.
  std::vector<Rendered> got(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&got, i] { got[i] = Render(child(), pdfs::TextPages(i + 1), 0, 60); });
    }
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(got[i].error) << i << ": " << got[i].error->Message();
    EXPECT_EQ(got[i].pages.size(), static_cast<std::size_t>(i + 1));
  }
}

// Each broken answer of a child, and the error the parent makes of it.
TEST(RenderTest, BrokenChildren) {
  const struct {
    const char* how;
    const char* want;
    std::size_t pages;
  } cases[] = {
      {"exit2", "PDF renderer stopped unexpectedly", 0},       {"crash", "PDF renderer stopped unexpectedly", 0},
      {"message4097", "PDF renderer stopped unexpectedly", 0}, {"short", "PDF renderer stopped unexpectedly", 0},
      {"badlength", "PDF renderer sent more than the request takes", 0},        {"notpng", "png: ", 0},
  };
  std::string pdf = pdfs::TextPages(1);
  for (const auto& c : cases) {
    Rendered r = Render(child({c.how}), pdf, 0, 100);
    ASSERT_TRUE(r.error) << c.how;
    EXPECT_THAT(r.error->Message(), ::testing::StartsWith(c.want)) << c.how;
    EXPECT_EQ(r.pages.size(), c.pages) << c.how;
  }
}

// A page no longer than its header allows: a child's claim beyond that is refused after the head,
// before the page is read, so it costs this process a pipe's worth and not the claim. The child
// counts what it could write, which the refusal bounds by what the pipe holds.
TEST(RenderTest, APageLongerThanItsHeaderAllowsIsRefusedBeforeItIsRead) {
  qp_testing::TempDir tmp;
  const struct {
    const char* how;
    const char* want;
  } cases[] = {
      {"longitem",
       "PDF renderer sent more than the request takes: a page of 536870912 bytes (at most 65536 without the header "
       "of a PNG page 2000 pixels wide)"},
      {"longpage",
       "PDF renderer sent more than the request takes: a page of 536870911 bytes (at most 266417 for 2000 x 100 "
       "grey pixels)"},
  };
  const std::string pdf = pdfs::TextPages(1);
  for (const auto& c : cases) {
    const auto written = tmp / (std::string(c.how) + "-written");
    Rendered r = Render(child({c.how, written.string()}), pdf, 0, 2000);
    ASSERT_TRUE(r.error) << c.how;
    EXPECT_EQ(r.error->Message(), c.want) << c.how;
    EXPECT_TRUE(r.error->Is(ErrTooLong())) << c.how;
    const std::string count = qp_testing::ReadFile(written);
    EXPECT_LT(count.empty() ? 0 : std::stoll(count), std::int64_t{4} << 20) << c.how << ": " << count;
  }
}

TEST(RenderEachTest, HandsOverEachPageInOrderAndKeepsNone) {
  std::vector<pdfs::Page> pages(4);
  pages[2].redBlock = true;
  std::vector<int> seen;
  auto r = RenderEach(child(), pdfs::Make(pages), 0, 200, [&](int index, std::string png, Image page) {
    seen.push_back(index);
    EXPECT_EQ(Bounds(page).Width(), 200);
    // The PNG is the page as sent: decoding it again gives the same pixels.
    auto again = sablekit::pipeline::decodePNG(png);
    EXPECT_TRUE(again.has_value());
    if (again) {
      EXPECT_EQ(pixel(*again, 20, 20), pixel(page, 20, 20));
    }
    EXPECT_EQ(pixel(page, 20, 20)[1], index == 2 ? 0 : 255) << index;
    return base::Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RenderEachTest, CallersErrorStopsTheRendering) {
  const base::Error stop("enough");
  int calls = 0;
  auto r = RenderEach(child(), pdfs::TextPages(40), 0, 100, [&](int index, std::string, Image) -> base::Result<void> {
    ++calls;
    if (index == 1) return base::Fail(stop);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(stop)) << r.error().Message();
  EXPECT_EQ(calls, 2);
}

TEST(RenderEachTest, RenderingErrorComesAfterThePagesBeforeIt) {
  std::vector<pdfs::Page> pages(4);
  pages[2] = {.width = 1, .height = 14400};
  int calls = 0;
  auto r = RenderEach(child(), pdfs::Make(pages), 0, 2000, [&](int, std::string, Image) {
    ++calls;
    return base::Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "page 3: page too large to render");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(
      RenderEach(child(), "", 0, 100, [](int, std::string, Image) { return base::Result<void>{}; }).error().Message(),
      "empty PDF");
}

TEST(RenderEachTest, TimeSpentOnAPageIsNotChargedToTheChild) {
  // A reader that takes minutes per page (barcodes on a long document) must not have the child
  // killed under it: the time-out is for a child that keeps the parent waiting.
  sablekit::base::FakeClock clock;
  Helper h = child();
  h.clock = &clock;
  h.timeout = std::chrono::seconds(10);
  int calls = 0;
  auto r = RenderEach(h, pdfs::TextPages(3), 0, 100, [&](int, std::string, Image) {
    ++calls;
    clock.Advance(std::chrono::seconds(30));
    return base::Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RenderEachTest, TheCallersEndKillsTheChildInTheMiddleOfAPage) {
  sablekit::base::FakeClock clock;
  Helper h = child({"hang"});  // a page that never finishes
  h.clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> done{false};
  std::jthread stop([&, cancel = cancel] {
    ASSERT_TRUE(clock.WaitForTimers(1));  // the child runs
    cancel();
    // Only the time-out would end the child otherwise; it comes after a generous real wait.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(h.timeout);
  });
  auto r = RenderEach(ctx, h, pdfs::TextPages(1), 0, 100, [](int, std::string, Image) { return base::Result<void>{}; });
  done = true;
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Message();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the time-out, not the caller, ended the child";

  // Already ended: no child is started.
  auto again = RenderEach(ctx, child(), pdfs::TextPages(1), 0, 100, [](int, std::string, Image) {
    ADD_FAILURE() << "a page after the end";
    return base::Result<void>{};
  });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::Canceled()));
}

TEST(RenderEachTest, TheCpuLimitBoundsAPageNotTheDocument) {
  // A thousand small scanned sheets cost the child several CPU seconds in all, far below one each.
  sablekit::pipeline::Gray sheet = sablekit::pipeline::NewGray(60, 85);
  for (int y = 0; y < 85; ++y) {
    for (int x = 0; x < 60; ++x) sheet.Row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
  }
  auto jpeg = sablekit::pipeline::EncodeJPEG(Image(sheet), 80);
  ASSERT_TRUE(jpeg);
  constexpr int kPages = 1000;
  std::vector<pdfs::Page> pages(kPages, pdfs::Page{.scan = pdfs::Scan{.jpeg = *jpeg, .width = 60, .height = 85}});
  const std::string pdf = pdfs::Make(pages);

  Helper h = child();
  h.limits.cpuSeconds = 1;
  int got = 0;
  bool greyPNG = true;
  auto r = RenderEach(h, pdf, 0, 300, [&](int index, std::string png, Image) {
    EXPECT_EQ(index, got++);
    // A grey page crosses the pipe with one channel (the IHDR's colour type, byte 25, is 0).
    greyPNG = greyPNG && png.size() > 25 && png[25] == 0;
    return base::Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().Message() << " after " << got << " pages";
  EXPECT_EQ(got, kPages);
  EXPECT_TRUE(greyPNG);

  // One page that keeps the child busy for far longer than the budget ends it, after the pages
  // before it. Only the CPU limit can: the time-out is out of reach.
  auto costly = sablekit::pipeline::EncodeJPEG(Image(sablekit::pipeline::NewGray(2000, 2000)), 80);
  ASSERT_TRUE(costly);
  pages.resize(3);
  pages.push_back(pdfs::Page{.scan = pdfs::Scan{.jpeg = *costly, .width = 2000, .height = 2000, .draws = 1000}});
  h.timeout = std::chrono::hours(1);
  got = 0;
  r = RenderEach(h, pdfs::Make(pages), 0, 300, [&](int, std::string, Image) {
    ++got;
    return base::Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStopped())) << r.error().Message();
  EXPECT_EQ(got, 3);
}

TEST(RenderTest, BadModeExitsWithCode2) {
  // The child side on its own: a bad mode is refused before anything is read or written.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  for (const char* mode : {"", "1", "1,", ",1", "a,b", "1,2,3", "1, 2", "1,-5", "1,99999", "99999999999,1", "TEXT"}) {
    EXPECT_EQ(RunHelper(mode, p[0], p[1]), 2) << mode;
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RenderTest, ProgramThatCannotStart) {
  Helper h;
  h.program = "/nonexistent/quillpost";
  Rendered r = Render(h, pdfs::TextPages(1), 0, 100);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(), HasSubstr("/nonexistent/quillpost"));
  EXPECT_FALSE(r.error->Is(ErrStopped()));
}

TEST(ChildTest, StartsWithLimitsModeAndOnlyItsStandardDescriptors) {
  Helper h = child({"report"});
  h.limits = {.addressSpace = std::uint64_t{3} << 30, .cpuSeconds = 7, .openFiles = 40};
  Rendered r = Render(h, pdfs::TextPages(1), 4, 321);
  ASSERT_TRUE(r.error);
  const std::string& m = r.error->Message();
  EXPECT_THAT(m, HasSubstr("cpu=7 "));
  EXPECT_THAT(m, HasSubstr("nofile=40 "));
  EXPECT_THAT(m, HasSubstr("mode=4,321 "));
  EXPECT_THAT(m, ::testing::EndsWith(" fds=0,1,2"));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_THAT(m, HasSubstr("as=3221225472 "));
#endif
}

TEST(ChildTest, CpuLimitEndsASpinningChild) {
  Helper h = child({"spin"});
  h.limits.cpuSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  Rendered r = Render(h, pdfs::TextPages(1), 0, 100);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrStopped()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ChildTest, TimeOutKillsAHangingChild) {
  sablekit::base::FakeClock clock;
  Helper h = child({"hang"});
  h.clock = &clock;
  h.timeout = std::chrono::seconds(120);
  std::jthread advance([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(119));
    clock.Advance(std::chrono::seconds(1));
  });
  Rendered r = Render(h, pdfs::TextPages(1), 0, 100);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrStopped()));
  advance.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ChildTest, TimerIsStoppedWhenTheChildAnswers) {
  sablekit::base::FakeClock clock;
  Helper h = child();
  h.clock = &clock;
  Rendered r = Render(h, pdfs::TextPages(1), 0, 50);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(ChildTest, AddressSpaceLimitBoundsAHugePage) {
  Helper h = child();
  h.limits.addressSpace = std::uint64_t{128} << 20;
  // 8000 × 8000 pixels need 192 MB for the bitmap alone. Out of memory the library returns a
  // placeholder image: that must be an error, not a page.
  Rendered r = Render(h, pdfs::Make({{.width = 595, .height = 595}}), 0, 8000);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.pages.empty()) << r.error->Message();
}
#endif

TEST(TextTest, PagesEachFollowedByALineFeed) {
  auto text = Text(kBackground, child(), pdfs::TextPages(3, {"Total 12.50"}));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "Page 1\nTotal 12.50\n\nPage 2\nTotal 12.50\n\nPage 3\nTotal 12.50\n\n");
}

TEST(TextTest, UnreadablePageIsSkipped) {
  auto text = Text(kBackground, child(), pdfs::WithMissingPage(3, 2));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, HasSubstr("Page 1"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("Page 2")));
  EXPECT_THAT(*text, HasSubstr("Page 3"));
}

TEST(TextTest, StopsAfterTheLimit) {
  // 30 tall pages of ~80 KB of text each: the limit falls inside page 20, which is kept whole.
  pdfs::Page tall{.width = 2000, .height = 14400, .lines = std::vector<std::string>(790, std::string(100, 'w'))};
  auto text = Text(kBackground, child(), pdfs::Make(std::vector<pdfs::Page>(30, tall)));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_GT(text->size(), kMaxTextBytes);
  EXPECT_LT(text->size(), kMaxTextBytes + 90'000);
}

TEST(TextTest, Errors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string pdf;
    const char* want;
  } cases[] = {
      {"not a PDF", {}, "garbage", "PDF cannot be opened"},
      {"empty", {}, "", "PDF cannot be opened"},
      {"crashing child", {"crash"}, pdfs::TextPages(1), "unreadable PDF"},
      {"two answers", {"twotexts"}, pdfs::TextPages(1), "PDF renderer sent more than the request takes: more than 1 items"},
  };
  for (const auto& c : cases) {
    auto text = Text(kBackground, child(c.args), c.pdf);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.want) << c.name;
  }
}

TEST(PageCountTest, FromTheLibraryElseTheRawCount) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string pdf;
    int want;
  } cases[] = {
      {"text pages", {}, pdfs::TextPages(4), 4},
      {"mixed", {}, pdfs::Mixed(7), 7},
      {"missing page object", {}, pdfs::WithMissingPage(3, 2), 3},
      // Cut before the cross-reference table: the library repairs it or the raw count serves.
      {"truncated", {}, pdfs::Truncated(pdfs::TextPages(2), pdfs::TextPages(2).size() - 200), 2},
      {"not a PDF", {}, "/Type /Page /Type/Page", 2},
      {"crashing child", {"crash"}, pdfs::TextPages(3), 3},
      {"nothing", {}, "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PageCount(kBackground, child(c.args), c.pdf), c.want) << c.name;
}

// Every reading in a child ends when its caller does: a stop must not wait for the time-out.
TEST(ChildTest, TheCallersEndKillsTheChildWhateverItReads) {
  const std::string pdf = pdfs::TextPages(1);
  qp_testing::TempDir tmp;
  const auto imageFile = tmp / "image.png";
  qp_testing::WriteFile(imageFile, pages::ToPNG(pages::GrayCanvas(8, 8)));
  const struct {
    const char* name;
    // Reads with a child that never answers; true when the reading reports the caller's end.
    std::function<bool(const base::Context&, const Helper&)> read;
  } cases[] = {
      {"text",
       [&](const base::Context& ctx, const Helper& h) {
         auto r = Text(ctx, h, pdf);
         return !r && r.error().Is(base::Canceled());
       }},
      // The count falls back on the raw count, as for any child that gives none.
      {"page count", [&](const base::Context& ctx, const Helper& h) { return PageCount(ctx, h, pdf) == 1; }},
      {"image barcodes",
       [&](const base::Context& ctx, const Helper& h) {
         auto r = ImageBarcodes(ctx, h, imageFile, {});
         return !r && r.error().Is(base::Canceled());
       }},
  };
  for (const auto& c : cases) {
    sablekit::base::FakeClock clock;
    Helper h = child({"hang"});
    h.clock = &clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> done{false};
    bool endedByCaller = false;
    std::jthread stop([&, cancel = cancel] {
      ASSERT_TRUE(clock.WaitForTimers(1));  // the child runs
      cancel();
      // Only the time-out would end the child otherwise; it comes after a generous real wait.
      for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      endedByCaller = done;
      clock.Advance(h.timeout);
    });
    const bool reported = c.read(ctx, h);
    done = true;
    stop.join();
    EXPECT_TRUE(endedByCaller) << c.name << ": only the time-out ended the child";
    EXPECT_TRUE(reported) << c.name;
    EXPECT_EQ(clock.PendingTimers(), 0u) << c.name;
  }
}

// A page of this size with a Code 128 symbol of the text on it, in colour.
pages::Image symbolPage(const std::string& text, int width = 700, int height = 300) {
  auto page = pages::ColorCanvas(width, height, {250, 245, 230});
  pages::Paste(page, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, text), 60, 60, 3);
  return page;
}

const BarcodeQuery kQuery{
    .formats = {"Code128", "QR", "Code39", "Code39X"}, .expressions = {"^INV-(?P<num>\\d+)$"}, .storeCodes = {"S1"}};

// An image file's barcodes are read in the child, on its first image, whatever the file's format;
// only the texts come back.
TEST(ImageBarcodesTest, FirstImageOfEveryFormat) {
  qp_testing::TempDir tmp;
  auto files = pages::InEveryFormat(symbolPage("INV-41"));
  const auto second = symbolPage("INV-42");
  files.push_back({"TIFF of two images", pages::ToTIFF(symbolPage("INV-41"), {.secondPage = &second})});
  for (const auto& f : files) {
    auto file = tmp / "page";
    qp_testing::WriteFile(file, f.data);
    auto texts = ImageBarcodes(base::Context::Background(), child(), file, kQuery);
    ASSERT_TRUE(texts) << f.format << ": " << texts.error().Message();
    EXPECT_EQ(*texts, std::vector<std::string>{"INV-41"}) << f.format;
  }
  auto file = tmp / "blank.png";
  qp_testing::WriteFile(file, pages::ToPNG(pages::GrayCanvas(300, 200)));
  auto none = ImageBarcodes(base::Context::Background(), child(), file, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(ImageBarcodesTest, Errors) {
  qp_testing::TempDir tmp;
  const std::string png = pages::ToPNG(pages::ColorCanvas(40, 30));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string image;
    const char* want;  // the start of the error
  } cases[] = {
      {"not an image", {}, "garbage", "image: unknown format"},
      {"empty", {}, "", "image: unknown format"},
      {"cut short", {}, png.substr(0, png.size() / 2), "png: "},
      // The decoders' guard holds in the child as well.
      {"over the decoders' size", {}, pages::ToPNG(pages::GrayCanvas(65501, 1)), "png: "},
      {"crashing child", {"crash"}, png, "unreadable image"},
      {"child that answers no barcode", {"notpng"}, png, "unreadable image"},
      {"child that answers nothing", {"exit2"}, png, "unreadable image"},
  };
  for (const auto& c : cases) {
    auto file = tmp / "image";
    qp_testing::WriteFile(file, c.image);
    auto texts = ImageBarcodes(base::Context::Background(), child(c.args), file, kQuery);
    ASSERT_FALSE(texts) << c.name;
    EXPECT_THAT(texts.error().Message(), ::testing::StartsWith(c.want)) << c.name;
  }
  // A child whose answer claims 512 MiB: refused by the length, before it is read. The child
  // counts what it could write, which the refusal bounds by what the pipe holds.
  auto file = tmp / "image";
  qp_testing::WriteFile(file, png);
  const auto written = tmp / "written";
  auto longAnswer = ImageBarcodes(base::Context::Background(), child({"longitem", written.string()}), file, kQuery);
  ASSERT_FALSE(longAnswer);
  EXPECT_EQ(longAnswer.error().Message(),
            "PDF renderer sent more than the request takes: an item of 536870912 bytes (at most 1048576)");
  // Empty: the child was stopped before its first piece was through.
  const std::string count = qp_testing::ReadFile(written);
  EXPECT_LT(count.empty() ? 0 : std::stoll(count), std::int64_t{4} << 20) << count;
  auto manyAnswers = ImageBarcodes(base::Context::Background(), child({"manytexts"}), file, kQuery);
  ASSERT_FALSE(manyAnswers);
  EXPECT_EQ(manyAnswers.error().Message(), "PDF renderer sent more than the request takes: more than 1024 items");

  auto missing = ImageBarcodes(base::Context::Background(), child(), tmp / "missing.png", kQuery);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
}

// A JPEG whose frame header claims this size (its data stays that of a small image), behind
// `comments` bytes of comment segments.
std::string claimingJPEG(std::uint16_t width, std::uint16_t height, std::size_t comments = 0) {
  std::string jpeg = pages::ToJPEG(pages::GrayCanvas(64, 48));
  for (std::size_t at = 2; at + 9 <= jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xC0) {
      const char size[] = {static_cast<char>(height >> 8), static_cast<char>(height), static_cast<char>(width >> 8),
                           static_cast<char>(width)};
      jpeg.replace(at + 5, 4, size, 4);
      break;
    }
    at += 2 + length;
  }
  std::string segments;
  while (segments.size() < comments) segments += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// The bound of the query holds in the child, by the size its decoder reads from the header before
// any pixel, whatever the parent made of the header: a frame header behind a megabyte of comments
// is where a reader that looks only at a file's start stops.
TEST(ImageBarcodesTest, TheChildRefusesAnImageOverTheQuerysBound) {
  qp_testing::TempDir tmp;
  BarcodeQuery bounded = kQuery;
  bounded.maxPixels = 40'000'000;
  const struct {
    const char* name;
    std::string image;
    const BarcodeQuery& query;
    std::string want;  // the error, or the start of the decoder's
  } cases[] = {
      {"frame header behind 1 MiB of comments", claimingJPEG(8000, 8000, 1100 << 10), bounded,
       "Image too large to read barcodes: 8000 x 8000 pixels"},
      {"a plain header", claimingJPEG(6400, 6400), bounded, "Image too large to read barcodes: 6400 x 6400 pixels"},
      {"just within the bound: decoded (and found short)", claimingJPEG(8000, 5000), bounded, "jpeg: "},
      {"no bound: decoded (and found short)", claimingJPEG(8000, 8000, 1100 << 10), kQuery, "jpeg: "},
  };
  for (const auto& c : cases) {
    auto file = tmp / "image.jpg";
    qp_testing::WriteFile(file, c.image);
    auto texts = ImageBarcodes(base::Context::Background(), child(), file, c.query);
    ASSERT_FALSE(texts) << c.name;
    EXPECT_THAT(texts.error().Message(), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(texts.error().Is(ErrImageTooLarge()), c.want.starts_with("Image")) << c.name;
  }
  auto file = tmp / "page.png";
  qp_testing::WriteFile(file, pages::ToPNG(symbolPage("INV-43")));
  auto read = ImageBarcodes(base::Context::Background(), child(), file, bounded);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, std::vector<std::string>{"INV-43"});
}

// The child's reading of a header gives the size the decoder decodes, for every format.
TEST(DecoderHeaderSizeTest, AgreesWithTheDecoder) {
  auto files = pages::InEveryFormat(pages::GrayCanvas(321, 123));
  files.push_back({"core BMP", pages::ToBMP(pages::GrayCanvas(100, 100), {.bits = 8, .coreHeader = true})});
  files.push_back({"top-down BMP", pages::ToBMP(pages::GrayCanvas(30, 20), {.topDown = true})});
  files.push_back({"G4 TIFF", pages::ToTIFF(pages::GrayCanvas(300, 20), {.compression = pages::TiffCompression::kG4})});
  for (const auto& f : files) {
    auto decoded = sablekit::pipeline::DecodeImage(f.data);
    ASSERT_TRUE(decoded) << f.format;
    auto size = DecoderHeaderSize(f.data);
    ASSERT_TRUE(size) << f.format;
    EXPECT_EQ(size->width, Bounds(*decoded).Width()) << f.format;
    EXPECT_EQ(size->height, Bounds(*decoded).Height()) << f.format;
  }
  for (std::string_view bad : {std::string_view("garbage"), std::string_view("II*\0\xFE\xFF\xFF\xFF", 8),
                               std::string_view("\xFF\xD8\xFF"), std::string_view("BM")}) {
    EXPECT_FALSE(DecoderHeaderSize(bad)) << bad;
  }
  auto far = DecoderHeaderSize(claimingJPEG(8000, 8000, 1100 << 10));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->width, 8000);
}

TEST(LegacyPageCountTest, Markers) {
  const struct {
    std::string_view pdf;
    int want;
  } cases[] = {
      {"/Type /Pages /Type /Page ", 1},
      {"/Type/Page", 1},
      {"/Type\r\n\t\f /Page>>", 1},
      {"/Type /Pages", 0},
      {"/Type /Pagex /Type/Page/Type /Page", 3},
      {"/Type", 0},
      {"/Typ /Page", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LegacyPageCount(c.pdf), c.want) << c.pdf;
}

TEST(ProtocolTest, ParseRequest) {
  auto r = ParseRequest("3,2000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Request::Kind::kRender);
  EXPECT_EQ(r->maxPages, 3);
  EXPECT_EQ(r->width, 2000);
  r = ParseRequest("-1,0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxPages, -1);
  EXPECT_EQ(ParseRequest("text")->kind, Request::Kind::kText);
  EXPECT_EQ(ParseRequest("pages")->kind, Request::Kind::kPages);
  EXPECT_EQ(ParseRequest("barcodes")->kind, Request::Kind::kBarcodes);
  EXPECT_FALSE(ParseRequest("gray"));
  EXPECT_EQ(RenderMode(1, 2000), "1,2000");
}

TEST(ProtocolTest, ReadAnswer) {
  auto le = [](std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };
  const struct {
    const char* name;
    std::string bytes;
    std::size_t items;
    std::string want;  // the message, or "error: " and the error
  } cases[] = {
      {"success", le(2) + "ab" + le(1) + "c" + le(0) + le(0), 2, ""},
      {"message", le(0) + le(4) + "oops", 0, "oops"},
      {"longest message", le(0) + le(4096) + std::string(4096, 'm'), 0, std::string(4096, 'm')},
      {"message too long", le(0) + le(4097) + std::string(4097, 'm'), 0, "error: PDF renderer stopped unexpectedly"},
      {"page too long", le(kMaxPageBytes + 1), 0,
       "error: PDF renderer sent more than the request takes: an item of 536870913 bytes (at most 536870912)"},
      {"largest page length, no bytes", le(kMaxPageBytes), 0, "error: PDF renderer stopped unexpectedly"},
      {"nothing", "", 0, "error: PDF renderer stopped unexpectedly"},
      {"half a length", "\x01\x00", 0, "error: PDF renderer stopped unexpectedly"},
      {"no outcome", le(1) + "a" + le(0), 1, "error: PDF renderer stopped unexpectedly"},
      {"short message", le(0) + le(5) + "abc", 0, "error: PDF renderer stopped unexpectedly"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    // Three bytes per read: lengths and items straddle reads.
    ReadFn read = [&](char* buf, std::size_t n) -> long {
      std::size_t k = std::min({n, std::size_t{3}, c.bytes.size() - pos});
      std::copy_n(c.bytes.data() + pos, k, buf);
      pos += k;
      return static_cast<long>(k);
    };
    std::size_t items = 0;
    auto got = ReadAnswer(read, RenderAnswer(0), [&](std::string) -> base::Result<void> {
      ++items;
      return {};
    });
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.name;
    EXPECT_EQ(items, c.items) << c.name;
  }
}

// Each request's limit holds against the lengths alone: an answer that claims more than the
// request takes is refused before its bytes are read, so what a child claims never becomes this
// process's memory. The reader here has endless bytes behind the claim and counts what is taken.
TEST(ProtocolTest, RequestLimitsRefuseByLengthAlone) {
  auto le = [](std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };
  const AnswerLimit small{10, 15, 2};
  // The head of the PNG of a page: its size, bit depth, colour type and interlacing.
  auto png = [](std::uint32_t width, std::uint32_t height, char colour = 0, char depth = 8, char interlace = 0) {
    std::string head("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
    for (std::uint32_t v : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(v >> shift);
    }
    return head + depth + colour + '\0' + '\0' + interlace;
  };
  // The longest grey page 2000 x 100 may be: its rows, 1/256 of them, and the allowance.
  const std::uint32_t grey = 100 * 2001 + 100 * 2001 / 256 + (64 << 10);
  auto whole = [&](std::string head, std::uint32_t n) {
    return le(n) + head + std::string(n - head.size(), 'B') + le(0) + le(0);
  };
  const std::string over = "PDF renderer sent more than the request takes: a page of ";
  const struct {
    const char* name;
    AnswerLimit limit;
    std::string start;  // endless 'B' bytes follow
    std::size_t items;
    std::string want;
  } cases[] = {
      {"a barcode item of 512 MiB", kBarcodesAnswer, le(512u << 20), 0,
       "PDF renderer sent more than the request takes: an item of 536870912 bytes (at most 1048576)"},
      {"a text of 512 MiB", kTextAnswer, le(512u << 20), 0,
       "PDF renderer sent more than the request takes: an item of 536870912 bytes (at most 4194304)"},
      {"a page count of 17 bytes", kPagesAnswer, le(17), 0,
       "PDF renderer sent more than the request takes: an item of 17 bytes (at most 16)"},
      {"the largest item", small, le(10) + std::string(10, 'B') + le(0) + le(0), 1, ""},
      {"one byte over an item", small, le(11), 0,
       "PDF renderer sent more than the request takes: an item of 11 bytes (at most 10)"},
      {"over the total", small, le(10) + std::string(10, 'B') + le(6), 1,
       "PDF renderer sent more than the request takes: 16 bytes in all (at most 15)"},
      {"one item too many", small, le(1) + "B" + le(1) + "B" + le(1), 2,
       "PDF renderer sent more than the request takes: more than 2 items"},
      // Pages: bounded by the size their head states, within the protocol's 512 MiB.
      {"a page of 512 MiB", RenderAnswer(2000), le((512u << 20) + 1), 0,
       "PDF renderer sent more than the request takes: an item of 536870913 bytes (at most 536870912)"},
      {"the longest grey page", RenderAnswer(2000), whole(png(2000, 100), grey), 1, ""},
      {"a byte over the longest grey page", RenderAnswer(2000), le(grey + 1) + png(2000, 100), 0,
       over + std::to_string(grey + 1) + " bytes (at most " + std::to_string(grey) + " for 2000 x 100 grey pixels)"},
      {"an RGB page", RenderAnswer(2000), le(700'000) + png(2000, 100, 2), 0,
       over + "700000 bytes (at most 667980 for 2000 x 100 RGB pixels)"},
      {"any width when none was asked", RenderAnswer(0), le(300'000) + png(1999, 100), 0,
       over + "300000 bytes (at most 266317 for 1999 x 100 grey pixels)"},
      {"what is no PNG: the allowance", RenderAnswer(2000), le((512u << 20) - 1), 0,
       over + "536870911 bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
      {"within the allowance the decoder judges", RenderAnswer(2000), whole("not a PNG", 64 << 10), 1, ""},
      {"another width", RenderAnswer(2000), le(grey) + png(1999, 100), 0,
       over + std::to_string(grey) + " bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
      {"16-bit samples", RenderAnswer(2000), le(grey) + png(2000, 100, 0, 16), 0,
       over + std::to_string(grey) + " bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
      {"interlaced", RenderAnswer(2000), le(grey) + png(2000, 100, 0, 8, 1), 0,
       over + std::to_string(grey) + " bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
      {"a palette", RenderAnswer(2000), le(grey) + png(2000, 100, 3), 0,
       over + std::to_string(grey) + " bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
      {"more pixels than the decoders take", RenderAnswer(2000), le(grey) + png(2000, 65'500), 0,
       over + std::to_string(grey) + " bytes (at most 65536 without the header of a PNG page 2000 pixels wide)"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0, taken = 0;
    ReadFn read = [&](char* buf, std::size_t n) -> long {
      for (std::size_t i = 0; i < n; ++i, ++pos) buf[i] = pos < c.start.size() ? c.start[pos] : 'B';
      taken += n;
      return static_cast<long>(n);
    };
    std::size_t items = 0;
    auto got = ReadAnswer(read, c.limit, [&](std::string) -> base::Result<void> {
      ++items;
      return {};
    });
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
    EXPECT_TRUE(got || got.error().Is(ErrTooLong())) << c.name;
    EXPECT_EQ(items, c.items) << c.name;
    EXPECT_LE(taken, c.start.size() + (std::size_t{64} << 10)) << c.name << ": more than one read buffer";
  }
}

}  // namespace
}  // namespace quillpost::pdf
