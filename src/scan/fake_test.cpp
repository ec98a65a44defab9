#include "src/scan/fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/support/temp_dir.h"

namespace quillpost::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qp_testing::TempDir;

constexpr const char* kId = "fake-dir";

// Collects pages; safe to read from the test thread while a scan runs.
struct Pages {
  std::mutex mu;
  std::vector<Page> pages;  // guarded by mu
  PageFunc func() {
    return [this](const Page& p) {
      std::lock_guard lock(mu);
      pages.push_back(p);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return pages.size();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : pages) out.push_back(p.Path.filename().string());
    return out;
  }
};

// A folder with the given (empty) files.
void makeFiles(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (const char* n : names) qp_testing::WriteFile(dir / n, "image");
}

// Runs a scan on its own thread, so the test can drive the fake clock meanwhile.
struct BackgroundScan {
  BackgroundScan(Fake& fake, const base::Context& ctx, Pages& pages)
      : thread([&fake, ctx, &pages, this] {
          result = fake.Scan(ctx, kId, Settings{}, pages.func());
          done = true;
        }) {}
  base::Result<void> wait() {
    thread.join();
    return result;
  }
  base::Result<void> result;
  std::atomic<bool> done = false;
  std::jthread thread;
};

TEST(Fake, ListAndProps) {
  Fake fake("/home/me/scans/", 0s);
  auto ctx = base::Context::Background();
  auto devices = fake.List(ctx);
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(base::Marshal(base::OrderedJson(*devices)), R"j([{"Id":"fake-dir","Name":"Test Scanner (scans)"}])j");

  auto props = fake.Props(ctx, kId);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(base::Marshal(base::OrderedJson(*props)),
            R"([{"Id":"source","Name":"Source","ReadOnly":true,"Value":"feeder","Options":["feeder"]},)"
            R"({"Id":"dpi","Name":"Resolution","ReadOnly":true,"Value":200,"Options":[200]}])");

  auto other = fake.Props(ctx, "wia-1");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(NotFound()));
}

TEST(Fake, PagesAreImageFilesInByteOrder) {
  TempDir tmp;
  makeFiles(tmp.path(), {"b.tiff", "c.gif", "A.JPG", "B.jpg", "a.jpeg", "x.Png", "y.TIF", "notes.txt", "jpg", ".jpg"});
  fs::create_directory(tmp / "d.jpg");  // a folder is not a page
  Fake fake(tmp.path(), 0s);
  Pages pages;
  auto r = fake.Scan(base::Context::Background(), kId, Settings{.DPI = 600}, pages.func());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(pages.names(), (std::vector<std::string>{"A.JPG", "B.jpg", "a.jpeg", "b.tiff", "x.Png", "y.TIF"}));
  for (std::size_t i = 0; i < pages.pages.size(); ++i) {
    const Page& p = pages.pages[i];
    EXPECT_EQ(p.Index, static_cast<int>(i));
    EXPECT_EQ(p.Path.parent_path(), tmp.path());
    EXPECT_TRUE(p.Data.empty());
    EXPECT_FALSE(p.AutoCrop);
  }
}

TEST(Fake, FolderProblems) {
  TempDir tmp;
  fs::create_directory(tmp / "empty");
  makeFiles(tmp / "others", {"a.gif", "b.pdf", "readme"});
  qp_testing::WriteFile(tmp / "file", "not a folder");
  struct Case {
    const char* dir;
    bool ok;
  };
  Case cases[] = {{"empty", true}, {"others", true}, {"missing", false}, {"file", false}};
  for (const auto& c : cases) {
    Fake fake(tmp / c.dir, 300ms);
    Pages pages;
    auto r = fake.Scan(base::Context::Background(), kId, Settings{}, pages.func());
    EXPECT_EQ(r.has_value(), c.ok) << c.dir;
    EXPECT_EQ(pages.count(), 0u) << c.dir;
    if (!r) {
      EXPECT_NE(r.error().Message().find((tmp / c.dir).string()), std::string::npos) << r.error().Message();
    }
    // The failed scan does not leave the device busy.
    EXPECT_EQ(fake.Scan(base::Context::Background(), kId, Settings{}, pages.func()).has_value(), c.ok) << c.dir;
  }
  Fake missing(tmp / "missing", 0s);
  EXPECT_TRUE(missing.Scan(base::Context::Background(), kId, {}, [](const Page&) {}).error().IsNotExist());
}

TEST(Fake, UnknownDevice) {
  TempDir tmp;
  makeFiles(tmp.path(), {"a.jpg"});
  Fake fake(tmp.path(), 0s);
  Pages pages;
  auto r = fake.Scan(base::Context::Background(), "tw-1", Settings{}, pages.func());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(NotFound()));
  EXPECT_EQ(pages.count(), 0u);
  EXPECT_TRUE(fake.Stop("tw-1").has_value());
}

TEST(Fake, DelayIsWaitedBetweenPagesOnTheClock) {
  TempDir tmp;
  makeFiles(tmp.path(), {"1.jpg", "2.jpg", "3.jpg"});
  base::FakeClock clock;
  Fake fake(tmp.path(), 300ms, clock);
  Pages pages;
  BackgroundScan scan(fake, base::Context::Background(), pages);

  ASSERT_TRUE(clock.WaitForTimers(1));  // the first page comes at once, then the pause
  EXPECT_EQ(pages.count(), 1u);
  clock.Advance(299ms);
  EXPECT_EQ(pages.count(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(pages.count(), 2u);
  clock.Advance(300ms);
  auto r = scan.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(pages.names(), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg"}));
}

TEST(Fake, StopDuringThePauseEndsWithoutError) {
  TempDir tmp;
  makeFiles(tmp.path(), {"1.jpg", "2.jpg", "3.jpg"});
  base::FakeClock clock;
  Fake fake(tmp.path(), 300ms, clock);
  Pages pages;
  BackgroundScan scan(fake, base::Context::Background(), pages);
  ASSERT_TRUE(clock.WaitForTimers(1));

  // A second scan of the same device is refused while the first runs, which goes on unharmed.
  Pages second;
  auto busy = fake.Scan(base::Context::Background(), kId, Settings{}, second.func());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(Busy()));
  EXPECT_EQ(second.count(), 0u);
  EXPECT_FALSE(scan.done);

  ASSERT_TRUE(fake.Stop(kId).has_value());
  auto r = scan.wait();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(pages.names(), std::vector<std::string>{"1.jpg"});

  // Stopping an idle device does nothing, and the device scans again from the first page.
  ASSERT_TRUE(fake.Stop(kId).has_value());
  Pages again;
  BackgroundScan next(fake, base::Context::Background(), again);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
  ASSERT_TRUE(next.wait().has_value());
  EXPECT_EQ(again.names(), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg"}));
}

TEST(Fake, CallerCancelEndsScanWithoutError) {
  TempDir tmp;
  makeFiles(tmp.path(), {"1.jpg", "2.jpg"});
  base::FakeClock clock;
  Fake fake(tmp.path(), 300ms, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Pages pages;
  BackgroundScan scan(fake, ctx, pages);
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  ASSERT_TRUE(scan.wait().has_value());
  EXPECT_EQ(pages.count(), 1u);

  // The same back end scans again once the first scan ended.
  Pages again;
  BackgroundScan next(fake, base::Context::Background(), again);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(300ms);
  ASSERT_TRUE(next.wait().has_value());
  EXPECT_EQ(again.count(), 2u);
}

TEST(Fake, AlreadyCancelledContextDeliversNothing) {
  TempDir tmp;
  makeFiles(tmp.path(), {"1.jpg"});
  Fake fake(tmp.path(), 0s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Pages pages;
  EXPECT_TRUE(fake.Scan(ctx, kId, Settings{}, pages.func()).has_value());
  EXPECT_EQ(pages.count(), 0u);
}

}  // namespace
}  // namespace quillpost::scan
