/*
 * Collects the (document, name) pairs recorded in the job.json files of every job under a root of
 * queue folders. Read treats each entry of the root that does not start with "." as a queue, and
 * readJobs reads each job folder in it. Inside a queue, a dot-named entry is a job only if it
 * starts with the finished prefix. The folders named in kAside are searched one level further, and
 * every entry in them counts as a job. The set removes duplicate pairs.
 */
#include "src/watch/queued/queued.h"

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"

namespace quillpost::watch {

namespace base = sablekit::base;
namespace fs = std::filesystem;

namespace {

// Job records are small; a record far larger is not read.
constexpr std::size_t kMaxRecord = 16u << 20;
// The queue's folders for finished jobs (prefix) and for jobs kept aside.
constexpr std::string_view kFinishedPrefix = ".done-";
constexpr std::string_view kAside[] = {".rejected", ".quarantine"};

// A record that cannot be read, is over kMaxRecord, is not a JSON object, or lacks an integer
// "document" or a string "name" is skipped without error.
void readJob(const fs::path& dir, std::set<std::pair<std::int64_t, std::string>>& out) {
  auto text = base::ReadFile(dir / "job.json", base::DefaultFileSystem(), kMaxRecord);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  auto doc = j->find("document");
  auto name = j->find("name");
  if (doc == j->end() || !doc->is_number_integer() || name == j->end() || !name->is_string()) return;
  out.emplace(doc->get<std::int64_t>(), name->get<std::string>());
}

// `aside` is true only inside an aside folder, where dot names are read as jobs and nothing is
// searched deeper.
void readJobs(const fs::path& folder, bool aside, std::set<std::pair<std::int64_t, std::string>>& out) {
  auto names = base::DefaultFileSystem().List(folder);
  if (!names) return;
  for (const auto& n : *names) {
    if (!aside && n.starts_with(".")) {
      if (n.starts_with(kFinishedPrefix)) readJob(folder / n, out);
      for (auto area : kAside) {
        if (n == area) readJobs(folder / n, true, out);
      }
      continue;
    }
    readJob(folder / n, out);
  }
}

}  // namespace

QueuedJobs QueuedJobs::Read(const fs::path& root) {
  QueuedJobs q;
  // A root that cannot be listed gives no jobs rather than an error.
  auto queues = base::DefaultFileSystem().List(root);
  if (!queues) return q;
  for (const auto& n : *queues) {
    if (!n.starts_with(".")) readJobs(root / n, false, q.jobs_);
  }
  return q;
}

}  // namespace quillpost::watch
