// The WIA back end: lists, describes and drives the scanners of a WiaAutomation. Every automation
// call of the back end runs on one thread of its own, started at the first call; callers wait for
// the thread and then for their result, so a running scan holds back every other call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/scan/scan.h"
#include "src/scan/wia/automation.h"

namespace quillpost::scan::wia {

class WiaBackend final : public scan::Backend {
 public:
  // Pages are written to a private folder made for each scan under `tempRoot`.
  explicit WiaBackend(std::shared_ptr<Automation> automation,
                      std::filesystem::path tempRoot = std::filesystem::temp_directory_path());
  ~WiaBackend() override;
  WiaBackend(const WiaBackend&) = delete;
  WiaBackend& operator=(const WiaBackend&) = delete;

  // Scanners in the automation's order, names without a trailing " #<n>"; no driver mark.
  base::Result<std::vector<scan::Device>> List(const base::Context& ctx) override;
  // The device's properties, then its first item's (ForItem), as plain values; then the settings
  // behind them under the names saved settings use: "Source" (Options "feeder", "flatbed" as the
  // device has them), "Duplex" (read-only without a duplex unit) and "DPI" (its resolutions).
  base::Result<std::vector<scan::Prop>> Props(const base::Context& ctx, const std::string& id) override;
  // Transfers pages until the feeder runs empty, the scan is stopped or (flatbed, or a scanner
  // without a document-handling choice) after one page; a jam or an open cover ends it with an
  // error, also after pages were delivered. Pages are JPEG files with AutoCrop set.
  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const Settings& settings,
                          const PageFunc& onPage) override;
  // Marks the device's running scan as stopping; never an error.
  base::Result<void> Stop(const std::string& id) override;
  // Cancels the device's transfer under way from the calling thread; the scan then ends with the
  // cancellation error, delivering neither that page nor another; a scan of the device that has not
  // started yet ends at its start. For a stopping agent: never an error, never waits.
  base::Result<void> Abort(const std::string& id) override;

 private:
  struct Call;
  using WalkFunc = std::function<bool(const std::shared_ptr<DeviceInfo>&, const std::string& id)>;

  // Runs fn on the automation thread and returns its result. A caller whose context ends while
  // it waits for the thread gives up; once the thread has its work, the caller waits for it.
  base::Result<void> run(const base::Context& ctx, std::function<base::Result<void>()> fn);
  void serve(std::stop_token stop);

  base::Result<void> walk(const WalkFunc& fn);
  base::Result<std::shared_ptr<wia::Device>> connect(const std::string& id);
  base::Result<int> pageLoop(const base::Context& ctx, const std::string& id, const Settings& settings,
                             const std::filesystem::path& folder, const PageFunc& onPage);
  std::vector<std::int64_t> handlingChoices(const std::string& id, const Settings& settings);
  void markStopping(const std::string& id);
  bool isStopping(const std::string& id);
  bool isAborted(const std::string& id);

  const std::shared_ptr<Automation> automation_;
  const std::filesystem::path tempRoot_;

  std::once_flag started_;
  std::mutex callMu_;
  std::condition_variable callCv_;
  Call* pending_ = nullptr;  // guarded by callMu_; handed over, not yet taken
  bool busy_ = false;        // guarded by callMu_; the thread runs a call
  bool closing_ = false;     // guarded by callMu_
  std::jthread thread_;

  std::mutex mu_;
  std::map<std::string, bool> stopping_;          // guarded by mu_; entry only while a scan runs
  std::map<std::string, bool> aborted_;           // guarded by mu_; erased when a scan ends
  std::map<std::string, std::shared_ptr<Item>> items_;  // guarded by mu_; the item a scan transfers from
  std::map<std::string, std::int64_t> handling_;  // guarded by mu_; last accepted document handling
};

// "Scanner #2" → "Scanner": a trailing blank, "#" and digits are dropped.
std::string CleanName(const std::string& name);

}  // namespace quillpost::scan::wia
