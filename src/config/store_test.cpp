/*
 * Tests the settings Store against real and fault-injecting file systems. Opening writes nothing.
 * A missing, empty or null file opens empty, while anything else that is not a JSON object of
 * strings, or that cannot be read, fails with the path in the message. Saves write sorted,
 * escaped, two-space-indented JSON with modes 0600 and 0700. A crash or fault at any step of a
 * save leaves the old or new settings, and a change that failed to save stays in memory. It also
 * checks JSON values, another user's file, and concurrent writers.
 */
#include "src/config/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sablekit/base/fault_filesystem.h"
#include "testing/support/temp_dir.h"

namespace quillpost::config {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::TempDir;
using qp_testing::WriteFile;

// Keeps the permission bits together with the set-id and sticky bits. If stat fails, the failure
// is recorded and the zeroed mode is returned.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Records a failure and returns null when Open fails, so callers only need to ASSERT the pointer.
std::unique_ptr<Store> mustOpen(const fs::path& path) {
  auto store = Open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Message());
  return store ? std::move(*store) : nullptr;
}

// Open creates neither folder for a missing file. The first Set creates both missing folders with
// mode 0700 and the file with mode 0600.
TEST(Store, MissingFileOpensEmptyAndFirstSetCreatesFolderAndFile) {
  TempDir tmp;
  fs::path path = tmp / "Quillpost/sub/config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), path);
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(store->Get("Session"), "");
  EXPECT_FALSE(fs::exists(tmp / "Quillpost"));

  ASSERT_TRUE(store->Set("Session", "x").has_value());
  EXPECT_EQ(ReadFile(path), "{\n  \"Session\": \"x\"\n}");
  EXPECT_EQ(modeOf(tmp / "Quillpost"), 0700u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

// Checks the exact bytes a save writes, including key order, escaping and the JSON text stored
// inside values.
TEST(Store, FileBytes) {
  TempDir tmp;
  fs::path path = tmp / "config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("b", "x").has_value());
  ASSERT_TRUE(store->Set("a", "<tag> & more").has_value());
  ASSERT_TRUE(store->Set("Z", "1").has_value());
  ASSERT_TRUE(store->Set("\xC3\xA9", "\xC3\xBC \"quoted\" back\\slash").has_value());
  ASSERT_TRUE(store->SetJSON("Device:fake-dir", base::Json{{"Source", "feeder"}, {"DPI", 300}}).has_value());
  ASSERT_TRUE(store->SetJSON("AllowedOrigins", std::vector<std::string>{"https://a.example", "<b>"}).has_value());
  // Byte order: upper case before lower case, multi-byte UTF-8 last; structured values as compact
  // JSON text inside the string; <, > and & escaped; no final line feed.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"AllowedOrigins\": \"[\\\"https://a.example\\\",\\\"\\\\u003cb\\\\u003e\\\"]\",\n"
            "  \"Device:fake-dir\": \"{\\\"DPI\\\":300,\\\"Source\\\":\\\"feeder\\\"}\",\n"
            "  \"Z\": \"1\",\n"
            "  \"a\": \"\\u003ctag\\u003e \\u0026 more\",\n"
            "  \"b\": \"x\",\n"
            "  \"\xC3\xA9\": \"\xC3\xBC \\\"quoted\\\" back\\\\slash\"\n"
            "}");
  // The save goes through a temporary file that must not survive it.
  EXPECT_FALSE(fs::exists(tmp / "config.json.tmp"));

  // Reopened, every value reads back as it was stored.
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->All(), store->All());
  std::vector<std::string> origins;
  EXPECT_TRUE(again->GetJSON("AllowedOrigins", origins));
  EXPECT_EQ(origins, (std::vector<std::string>{"https://a.example", "<b>"}));

  // All returns a copy, so emptying every key while looping over it is sound. Removing them all
  // leaves the file holding "{}".
  for (const auto& [key, value] : store->All()) ASSERT_TRUE(store->Set(key, "").has_value());
  EXPECT_EQ(ReadFile(path), "{}");
}

// Each case writes its own file in a fresh folder, opens it, and checks both the result and that
// opening left the bytes untouched.
TEST(Store, Open) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::map<std::string, std::string> want;
  };
  // "" opens because Open returns before parsing empty content. "  \n" reaches the parser and
  // fails, while " null\n" parses to null and opens empty.
  Case cases[] = {
      {"empty object", "{}", true, {}},
      {"zero-length file", "", true, {}},
      {"only null", "null", true, {}},
      {"null with white space", " null\n", true, {}},
      {"any string form",
       "{\"a\":\"\\u0041\\/\\u00fc\",\n\"b\" : \"\\u003c\"}",
       true,
       {{"a", "A/\xC3\xBC"}, {"b", "<"}}},
      {"empty and null values are absent", "{\"a\":\"\",\"b\":null,\"c\":\"x\"}", true, {{"c", "x"}}},
      {"last duplicate wins", "{\"a\":\"1\",\"a\":\"2\"}", true, {{"a", "2"}}},
      {"only white space", "  \n", false, {}},
      {"number member", "{\"a\":\"x\",\"n\":1}", false, {}},
      {"object member", "{\"a\":{}}", false, {}},
      {"array", "[\"a\"]", false, {}},
      {"string", "\"a\"", false, {}},
      {"cut short", "{\"a\":\"x\"", false, {}},
      {"trailing text", "{\"a\":\"x\"} {}", false, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path path = tmp / "config.json";
    WriteFile(path, c.content);
    auto store = Open(path);
    ASSERT_EQ(store.has_value(), c.ok) << c.name << ": " << (store ? "opened" : store.error().Message());
    EXPECT_EQ(ReadFile(path), c.content) << c.name << ": opening writes nothing";
    if (store) {
      EXPECT_EQ((*store)->All(), c.want) << c.name;
    } else {
      // Every decode failure goes through Open's `fail`, which names the path.
      EXPECT_NE(store.error().Message().find(path.string()), std::string::npos) << store.error().Message();
    }
  }
}

// A folder, a device, a FIFO and an oversized file must all fail to open with an error that is not
// "does not exist".
TEST(Store, WhatIsNotASaneFileIsUnreadable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"longer than the cap",
       [](const fs::path& p) {
         WriteFile(p, "{\"a\": \"b\"}");
         fs::resize_file(p, kMaxSettingsSize + 1);  // sparse: costs no disk
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path path = tmp / "config.json";
    c.make(path);
    // Open runs on its own thread with a five-second limit, so a read that blocks, as on a FIFO,
    // fails the test instead of hanging it.
    auto opened = std::async(std::launch::async, [&] { return Open(path); });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Unblock a reader stuck on the FIFO before failing.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": Open blocked";
      continue;
    }
    auto store = opened.get();
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_FALSE(store.error().IsNotExist()) << c.name;
    EXPECT_NE(store.error().Message().find(path.string()), std::string::npos) << store.error().Message();
  }
}

// Settings name the pairings and the server to sign in to: a file of another user's, also one
// reached through a link, is not read.
TEST(Store, AnotherUsersFileIsNotRead) {
  // Only root can give a file to another owner, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    const char* name;
    bool throughLink;
  } cases[] = {{"the file itself", false}, {"a link to it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path theirs = tmp / (c.throughLink ? "theirs.json" : "config.json");
    WriteFile(theirs, "{\"Pairings\": \"[]\"}");
    fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // Any owner other than root and the test's own user must be refused. Open's check uses stat,
    // which follows the link, so a link to the file is refused too.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::path path = tmp / "config.json";
    if (c.throughLink) fs::create_symlink(theirs, path);
    auto store = Open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_FALSE(store.error().IsNotExist());
    EXPECT_EQ(store.error().Message(), "read " + path.string() + ": another user's (owned by uid 65534)");
  }
}

// A file of exactly kMaxSettingsSize bytes opens. The value is the cap minus 9 bytes: 7 for the
// `{"a": "` prefix and 2 for the `"}` suffix.
TEST(Store, FileAtTheCapOpens) {
  TempDir tmp;
  fs::path path = tmp / "config.json";
  std::string text = "{\"a\": \"";
  text.append(kMaxSettingsSize - text.size() - 2, 'x').append("\"}");
  ASSERT_EQ(text.size(), kMaxSettingsSize);
  WriteFile(path, text);
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get("a").size(), kMaxSettingsSize - 9);
}

// First counts the file-system calls in one save. Each later round rebuilds the same settings and
// crashes at call 1, 2 and so on; the last round crashes after a save that returned.
TEST(Store, CrashAtAnyStepOfASaveLeavesOldOrNewSettings) {
  // Counts the file-system calls one save makes, then cuts the power before each of them in turn,
  // and once after the save returned.
  auto setUp = [](base::FaultFileSystem& faults, const fs::path& path) {
    auto store = Open(path, faults);
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE((*store)->Set("Session", "old").has_value());
    EXPECT_TRUE((*store)->Set("Other", "kept").has_value());
    return std::move(*store);
  };
  std::uint64_t steps = 0;
  {
    TempDir tmp;
    base::FaultFileSystem faults;
    auto store = setUp(faults, tmp / "data" / "config.json");
    auto before = faults.Calls(base::FileOp::kAny);
    ASSERT_TRUE(store->Set("Session", "new").has_value());
    steps = faults.Calls(base::FileOp::kAny) - before;
  }
  ASSERT_GE(steps, 6u) << "folder check, create, write, sync, close, rename, folder sync";
  // Rounds run up to steps + 1, so the final round tests a completed save rather than a crash
  // inside one.
  for (std::uint64_t step = 1; step <= steps + 1; ++step) {
    TempDir tmp;
    fs::path path = tmp / "data" / "config.json";
    base::FaultFileSystem faults;
    auto store = setUp(faults, path);
    if (step <= steps) {
      faults.CrashAtNth(base::FileOp::kAny, step);
      EXPECT_FALSE(store->Set("Session", "new").has_value()) << "step " << step;
    } else {
      ASSERT_TRUE(store->Set("Session", "new").has_value());
      ASSERT_TRUE(faults.Crash().has_value());
    }
    // The store is dropped and the faults cleared before reopening. The reopen uses the default
    // file system, so it reads only what was left on disk.
    store.reset();
    faults.ClearFaults();

    auto reopened = Open(path);
    ASSERT_TRUE(reopened.has_value()) << "step " << step << ": " << reopened.error().Message() << " in \""
                                      << ReadFile(path) << "\"";
    auto session = (*reopened)->Get("Session");
    // Whatever step the crash hit, the file must hold one whole version: Session is old or new,
    // and the untouched key Other survives.
    EXPECT_TRUE(session == "old" || session == "new") << "step " << step << ": " << session;
    EXPECT_EQ((*reopened)->Get("Other"), "kept") << "step " << step;
    if (step > steps) {
      EXPECT_EQ(session, "new") << "a save that returned must survive a crash";
    }
    // A left-over temporary file does not stop the next save.
    ASSERT_TRUE((*reopened)->Set("Session", "after").has_value()) << "step " << step;
    EXPECT_FALSE(fs::exists(tmp / "data" / "config.json.tmp")) << "step " << step;
  }
}

// The first Open meets an injected read failure, which is an error and not a missing file. The
// second Open reads normally and finds no file, so it opens empty.
TEST(Store, ReadsAndWritesThroughItsFileSystem) {
  TempDir tmp;
  base::FaultFileSystem faults;
  faults.FailNth(base::FileOp::kRead, 1);
  EXPECT_FALSE(Open(tmp / "config.json", faults).has_value());
  auto store = Open(tmp / "config.json", faults);
  ASSERT_TRUE(store.has_value());
  // An injected sync failure fails the save. The value stays in memory, and the atomic write
  // leaves neither the file nor its temporary behind.
  faults.FailNth(base::FileOp::kSync, 1);
  auto saved = (*store)->Set("a", "1");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(base::InjectedFault()));
  EXPECT_EQ((*store)->Get("a"), "1");
  EXPECT_FALSE(fs::exists(tmp / "config.json"));
  EXPECT_FALSE(fs::exists(tmp / "config.json.tmp"));
  // The next save writes the value whose earlier save failed along with the new one.
  ASSERT_TRUE((*store)->Set("b", "2").has_value());
  EXPECT_EQ(ReadFile(tmp / "config.json"), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

// Storing an empty value erases the key, so Get, GetJSON, All and the file all show it as absent.
TEST(Store, EmptyValueRemovesKey) {
  TempDir tmp;
  auto store = mustOpen(tmp / "config.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("a", "[1]").has_value());
  ASSERT_TRUE(store->Set("a", "").has_value());
  EXPECT_EQ(store->Get("a"), "");
  base::Json target;
  EXPECT_FALSE(store->GetJSON("a", target));
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(ReadFile(tmp / "config.json"), "{}");
}

// Its conversion to JSON throws, which makes SetJSON return an error before anything is stored.
struct Unencodable {};
void to_json(base::Json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

TEST(Store, JSONValues) {
  TempDir tmp;
  auto store = mustOpen(tmp / "config.json");
  ASSERT_TRUE(store);

  // An absent list is stored as "null" and reads back as an empty list.
  ASSERT_TRUE(store->SetJSON("Pairings", base::Json(nullptr)).has_value());
  EXPECT_EQ(store->Get("Pairings"), "null");
  std::vector<std::string> list{"stale"};
  EXPECT_TRUE(store->GetJSON("Pairings", list));
  EXPECT_TRUE(list.empty());

  // A value that does not decode into the target reports false and leaves the target alone.
  ASSERT_TRUE(store->Set("k", "\"text\"").has_value());
  // "\"text\"" parses but cannot become an int, and "not json" does not parse. Both return false
  // with the target unchanged.
  int number = 7;
  EXPECT_FALSE(store->GetJSON("k", number));
  EXPECT_EQ(number, 7);
  ASSERT_TRUE(store->Set("k", "not json").has_value());
  base::Json any = 1;
  EXPECT_FALSE(store->GetJSON("k", any));
  EXPECT_EQ(any, 1);
  EXPECT_FALSE(store->GetJSON("absent", any));

  // An encoding error changes nothing.
  auto r = store->SetJSON("k", Unencodable{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("cannot encode"), std::string::npos);
  EXPECT_EQ(store->Get("k"), "not json");
}

// A folder sits at the temporary file's path, so the save cannot write. The value stays in memory
// and the file keeps its last saved contents.
TEST(Store, FailedSaveKeepsValueInMemory) {
  TempDir tmp;
  fs::path path = tmp / "config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("a", "1").has_value());
  // A folder where the temporary file must go makes every save fail (permissions do not stop root).
  fs::create_directory(tmp / "config.json.tmp");
  EXPECT_FALSE(store->Set("b", "2").has_value());
  EXPECT_EQ(store->Get("b"), "2");
  EXPECT_EQ(ReadFile(path), "{\n  \"a\": \"1\"\n}");

  fs::remove(tmp / "config.json.tmp");
  // Once the folder is gone, the next save writes the value whose earlier save failed as well.
  ASSERT_TRUE(store->Set("c", "3").has_value());
  EXPECT_EQ(ReadFile(path), "{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"c\": \"3\"\n}");
}

// Six threads each write, read back and list their own key for 20 rounds. Each key belongs to one
// thread, so every read must return that thread's latest round.
TEST(Store, ConcurrentUse) {
  TempDir tmp;
  fs::path path = tmp / "config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  constexpr int kThreads = 6, kRounds = 20;
  {
    // The jthreads join when this block ends, so every write is finished before the final checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string key = "k";
        key.append(std::to_string(t));
        for (int i = 0; i < kRounds; ++i) {
          EXPECT_TRUE(store->SetJSON(key, base::Json{{"round", i}}).has_value());
          base::Json got;
          EXPECT_TRUE(store->GetJSON(key, got));
          EXPECT_EQ(got["round"], i);
          EXPECT_GE(store->All().size(), 1u);
        }
      });
    }
  }
  auto all = store->All();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads));
  // The last round of each thread is 19, stored as compact JSON. Reopening must find the same six
  // keys, so the file matches memory after the concurrent saves.
  for (const auto& [key, value] : all) EXPECT_EQ(value, "{\"round\":19}") << key;
  auto reopened = mustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->All(), all);
}

}  // namespace
}  // namespace quillpost::config
