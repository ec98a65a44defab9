/*
 * Gathers the document, name and source of every job found in the queue folders directly below a
 * root into one QueuedJobs. Read lists the root and hands each folder whose name does not start
 * with "." to readJobs. readJobs reads each job's job.json, goes one level into the rejected and
 * quarantine areas, and reads both the finished area's single .json notes and the notes inside its
 * .log files. Every entry goes through the same JSON readEntry, and a failure to list, read or
 * parse just leaves that entry out.
 */
#include "sablekit/uploads/queued_jobs.h"

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/uploads/job_internal.h"

namespace sablekit::uploads {

namespace fs = std::filesystem;

namespace {

// A job's record or a sent job's note: both name the document, the file and the source, if any.
void readEntry(const base::Json* j, QueuedJobs& out) {
  // An entry without an integer "document" and a string "name" is dropped. A missing or non-string
  // source becomes "", which Add does not count as a source.
  if (!j || !j->is_object()) return;
  auto doc = j->find("document");
  auto name = j->find("name");
  if (doc == j->end() || !doc->is_number_integer() || name == j->end() || !name->is_string()) return;
  // A record holds the source among its meta, a note at the top.
  const base::Json* source = base::Member(*j, kSourceMeta);
  // A "meta" object wins even when it lacks the source, so a top-level source is then ignored.
  if (const auto* meta = base::Member(*j, "meta"); meta && meta->is_object()) source = base::Member(*meta, kSourceMeta);
  std::string sourceText = source && source->is_string() ? source->get<std::string>() : "";
  out.Add(doc->get<std::int64_t>(), name->get<std::string>(), std::move(sourceText));
}

void readEntry(const fs::path& file, QueuedJobs& out) {
  auto text = base::ReadFile(file, base::DefaultFileSystem(), kMaxRecordRead);
  if (!text) return;
  auto j = base::ParseJson(*text);
  readEntry(j ? &*j : nullptr, out);
}

void readJobs(const fs::path& folder, bool aside, QueuedJobs& out) {
  auto names = base::DefaultFileSystem().List(folder);
  if (!names) return;
  for (const auto& n : *names) {
    // Dot names are the queue's own areas, except done-prefixed ones, which still hold a finished
    // job's folder. Inside an aside area, every name is a job folder.
    if (aside || !n.starts_with(".") || n.starts_with(kDonePrefix)) {
      readEntry(folder / n / "job.json", out);
    } else if (n == kRejected || n == kQuarantine) {
      readJobs(folder / n, true, out);
    } else if (n == kFinished) {
      auto notes = base::DefaultFileSystem().List(folder / n);
      if (!notes) continue;
      for (const auto& note : *notes) {
        if (note.ends_with(".json")) readEntry(folder / n / note, out);
        if (!note.ends_with(".log")) continue;
        auto text = base::ReadFile(folder / n / note, base::DefaultFileSystem(), kMaxLogRead);
        if (!text) continue;
        // Each note in the log counts as one entry.
        FinishedLog::ForEachNote(*text, [&](std::string_view, const base::Json& j) { readEntry(&j, out); });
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
    if (!n.starts_with(".")) readJobs(root / n, false, q);
  }
  return q;
}

}  // namespace sablekit::uploads
