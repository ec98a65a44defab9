// The jobs the upload queues below a root hold or have sent, by document and file name and by
// source (the kSourceMeta a producer gave them). A producer that records "this file is being
// queued into document D" before the queue's commit asks this after a crash: a job of that
// source means the commit happened and the file must not be queued again (nor a second document
// made for it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "sablekit/uploads/queue.h"

namespace sablekit::uploads {

class QueuedJobs {
 public:
  // Reads every queue folder below root: jobs waiting or under way, those moved aside (refused or
  // unreadable: they were queued all the same), and those sent, whether their folder is still
  // there or only their note (kept for 30 days). A missing root or unreadable record is simply
  // not there.
  static QueuedJobs Read(const std::filesystem::path& root);

  bool Holds(std::int64_t document, const std::string& name) const { return jobs_.contains({document, name}); }
  bool HoldsSource(const std::string& source) const { return sources_.contains(source); }

  // Counts a job in ("" for a job without a source).
  void Add(std::int64_t document, std::string name, std::string source) {
    jobs_.emplace(document, std::move(name));
    if (!source.empty()) sources_.insert(std::move(source));
  }

 private:
  std::set<std::pair<std::int64_t, std::string>> jobs_;
  std::set<std::string> sources_;
};

}  // namespace sablekit::uploads
