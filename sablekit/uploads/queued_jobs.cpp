#include "sablekit/uploads/queued_jobs.h"

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/uploads/job_internal.h"

namespace sablekit::uploads {

namespace fs = std::filesystem;

namespace {

using Jobs = std::set<std::pair<std::int64_t, std::string>>;

// A job's record or a sent job's note: both name the document and the file.
void readEntry(const fs::path& file, Jobs& out) {
  auto text = base::ReadFile(file, base::DefaultFileSystem(), kMaxRecordRead);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  auto doc = j->find("document");
  auto name = j->find("name");
  if (doc == j->end() || !doc->is_number_integer() || name == j->end() || !name->is_string()) return;
  out.emplace(doc->get<std::int64_t>(), name->get<std::string>());
}

void readJobs(const fs::path& folder, bool aside, Jobs& out) {
  auto names = base::DefaultFileSystem().List(folder);
  if (!names) return;
  for (const auto& n : *names) {
    if (aside || !n.starts_with(".") || n.starts_with(kDonePrefix)) {
      readEntry(folder / n / "job.json", out);
    } else if (n == kRejected || n == kQuarantine) {
      readJobs(folder / n, true, out);
    } else if (n == kFinished) {
      auto notes = base::DefaultFileSystem().List(folder / n);
      if (!notes) continue;
      for (const auto& note : *notes) {
        if (note.ends_with(".json")) readEntry(folder / n / note, out);
      }
    }
  }
}

}  // namespace

QueuedJobs QueuedJobs::Read(const fs::path& root) {
  QueuedJobs q;
  auto queues = base::DefaultFileSystem().List(root);
  if (!queues) return q;
  for (const auto& n : *queues) {
    if (!n.starts_with(".")) readJobs(root / n, false, q.jobs_);
  }
  return q;
}

}  // namespace sablekit::uploads
