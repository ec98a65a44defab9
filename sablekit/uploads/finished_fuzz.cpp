// libFuzzer target over the notes log of sent jobs: its clean-up and its readers meet a notes
// folder of any names and contents at any time. An input is a time (4 bytes, little-endian seconds
// after 2020-01-01) and then files separated by NUL bytes, each its name, a line feed and its
// content. The folder is cleaned up at that time, read as producers read it, given a note that
// must then be found, and cleaned up again 30 days later, in a folder on a memory file system
// where there is one (/dev/shm). With QP_FUZZ_SEEDS=<folder> it first writes folders of logs,
// notes of an older version and names and times at the clock's ends.
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sablekit/base/filesystem.h"
#include "sablekit/uploads/job_internal.h"
#include "sablekit/uploads/queued_jobs.h"

namespace {

namespace base = sablekit::base;
namespace uploads = sablekit::uploads;
namespace fs = std::filesystem;

constexpr auto kEpoch = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};

std::string input(std::uint32_t seconds, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(seconds >> (8 * i));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += files[i].first + "\n" + files[i].second;
  }
  return out;
}

std::string note(std::int64_t document, std::string_view time) {
  return R"({"id":"j)" + std::to_string(document) + R"(","document":)" + std::to_string(document) +
         R"(,"name":"a.pdf","source":"s","time":")" + std::string(time) + "\"}\n";
}

void writeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  constexpr std::uint32_t kMarch2026 = 194400000;  // about 2026-03-01
  const std::string seeds[] = {
      input(kMarch2026, {{"20260101T000000-aaaa.log", note(1, "2026-01-01T00:00:00Z") + note(2, "2026-02-28T12:00:00.5Z")},
                         {"20260301T000000-bbbb.log", note(3, "2026-03-01T00:00:00+01:00")},
                         {"001767225600-old.json", R"({"id":"old","document":4,"name":"b.pdf"})"}}),
      input(kMarch2026, {{"20260101T000000-aaaa.log", note(1, "1700-01-01T00:00:00Z") + note(2, "2200-12-31T23:59:59Z")}}),
      input(kMarch2026, {{"00000101T000000-aaaa.log", note(1, "2026-01-01T00:00:00Z")},
                         {"99991231T235959-bbbb.log", note(2, "2026-01-01T00:00:00Z")},
                         {"999999999999-x.json", "{}"},
                         {"000000000000-y.json", "{}"}}),
      input(0, {{"20200101T000000-aaaa.log", note(1, "2019-12-31T23:59:59-23:59") + "{\"time\":7}\n[1]\nnot json\n{\"cut"}}),
      input(0xFFFFFFFF, {{"20260101T000000-aaaa.log", ""}, {"notes.txt", "x"}}),
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

// A folder of its own for the process, emptied for every input: on a memory file system where
// there is one, as every note is synced and a disk's syncs would take most of a run. It goes at
// exit, so that runs do not fill that memory (a crash leaves it).
const fs::path& root() {
  static const fs::path* dir = [] {
    struct statfs st {};
    const fs::path shm = "/dev/shm";
    const bool memory = ::statfs(shm.c_str(), &st) == 0 && st.f_type == 0x01021994 /* TMPFS_MAGIC */ &&
                        ::access(shm.c_str(), W_OK | X_OK) == 0;
    std::string pattern = ((memory ? shm : fs::temp_directory_path()) / "finished-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return new fs::path(pattern);  // never destroyed: removed at exit
  }();
  static const bool removed = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }) == 0;
  }();
  (void)removed;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seconds = 0;
  for (int i = 0; i < 4; ++i) seconds |= std::uint32_t{data[i]} << (8 * i);
  const base::WallTime now = base::WallTime(kEpoch) + std::chrono::seconds(seconds);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);

  const fs::path queue = root() / "queue";
  const fs::path notes = queue / uploads::kFinished;
  std::error_code ec;
  fs::remove_all(queue, ec);
  fs::create_directories(notes);
  for (int files = 0; !rest.empty() && files < 16; ++files) {
    auto end = rest.find('\0');
    std::string_view file = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto nl = file.find('\n');
    std::string name(file.substr(0, nl));
    std::string_view content = nl == std::string_view::npos ? std::string_view{} : file.substr(nl + 1);
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    if (name.empty() || name == "." || name == ".." || name.size() > 200) continue;
    std::ofstream(notes / name, std::ios::binary) << content;
  }

  uploads::FinishedLog log(base::DefaultFileSystem(), queue);
  log.Prune(now);
  (void)uploads::QueuedJobs::Read(root());
  uploads::Job job{.Document = 424242, .Name = "fuzz.pdf", .Meta = {{std::string(uploads::kSourceMeta), "fuzz"}}};
  if (log.Note("fuzz-job", job, now)) {
    auto queued = uploads::QueuedJobs::Read(root());
    // A note on the disk is known to the producers.
    if (!queued.Holds(424242, "fuzz.pdf") || !queued.HoldsSource("fuzz")) std::abort();
  }
  log.Prune(now + uploads::kKeepAside + std::chrono::hours(2));
  return 0;
}
