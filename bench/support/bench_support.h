// What several benchmarks share: a folder of generated scanned pages and this process's memory
// figures.
#pragma once

#include <filesystem>

namespace qp_bench {

// A temporary folder of `pages` A4 pages at 200 dpi ("page-000.jpg", ...), some in colour, a
// Code 128 label on every fourth; eight distinct pages repeated, since generating every page
// would only slow the start. Removed with the object.
class PageFolder {
 public:
  explicit PageFolder(int pages);
  ~PageFolder();
  PageFolder(const PageFolder&) = delete;
  PageFolder& operator=(const PageFolder&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The process's peak resident memory in MiB since the start or the last ResetPeakRss.
double PeakRssMb();
void ResetPeakRss();

}  // namespace qp_bench
