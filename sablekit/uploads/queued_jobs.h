// The jobs the upload queues below a root hold or have sent, by document and file name. A
// producer that records "this file is being queued into document D" before the queue's commit
// asks this after a crash: a job for D under the file's name means the commit happened and the
// file must not be queued again (nor a second document made for it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace sablekit::uploads {

class QueuedJobs {
 public:
  // Reads every queue folder below root: jobs waiting or under way, those moved aside (refused or
  // unreadable: they were queued all the same), and those sent, whether their folder is still
  // there or only their note (kept for 30 days). A missing root or unreadable record is simply
  // not there.
  static QueuedJobs Read(const std::filesystem::path& root);

  bool Holds(std::int64_t document, const std::string& name) const { return jobs_.contains({document, name}); }

 private:
  std::set<std::pair<std::int64_t, std::string>> jobs_;
};

}  // namespace sablekit::uploads
