/*
 * Provides two helpers shared by the benchmarks: a temporary folder filled with generated JPEG
 * page images, and the process's peak resident memory read from the Linux /proc files. PeakRssMb
 * reads the high-water mark that ResetPeakRss clears, so a benchmark calls ResetPeakRss before the
 * work it measures and PeakRssMb after it.
 */
#include "bench/support/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sablekit/base/files.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace qp_bench {

namespace pages = qp_testing::pages;

PageFolder::PageFolder(int count) {
  char tmpl[] = "/tmp/qp_bench_pages.XXXXXX";
  // mkdtemp replaces the trailing XXXXXX with a unique suffix and creates the folder.
  dir_ = ::mkdtemp(tmpl);
  std::vector<std::string> encoded;
  // Only eight pages are encoded. Pages 1, 4 and 7 are in colour, and pages 0 and 4 carry the
  // labels "INV-1000" and "INV-1004".
  for (int i = 0; i < 8; ++i) {
    pages::Image page = pages::TextPage({.dpi = 200, .color = i % 3 == 1, .seed = static_cast<std::uint32_t>(i + 1)});
    if (i % 4 == 0) {
      pages::Paste(page, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, "INV-" + std::to_string(1000 + i)),
                   sablekit::pipeline::Bounds(page).Width() * 55 / 100, 200, 3);
    }
    encoded.push_back(pages::ToJPEG(page, 90));
  }
  // File i copies encoded[i % 8], so file 9 repeats page 1 and every fourth file has a label.
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%03d.jpg", i);
    (void)sablekit::base::WriteFile(dir_ / name, encoded[i % encoded.size()]);
  }
}

PageFolder::~PageFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line has the form "VmHWM:   12345 kB". std::stod skips the spaces and stops at " kB",
    // and dividing by 1024 turns 12345 kB into about 12.06 MiB. When the line is absent, 0 is
    // returned.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing "5" to clear_refs is the kernel's request to reset the peak resident size that VmHWM
  // reports.
  clear << "5";
}

}  // namespace qp_bench
