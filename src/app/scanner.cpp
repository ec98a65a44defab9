#include "src/app/scanner.h"

#include <chrono>

#include "src/platform/signals.h"
#include "src/scan/fake.h"
#include "src/scan/platform/platform.h"

namespace quillpost::app {

namespace {

namespace base = sablekit::base;

// The system's scanner drivers run in the agent's process and reset signal dispositions to their
// defaults; after every call into them the stop signals get their handler back, so that a signal
// the kernel hands to a thread blocking nothing still reaches the agent's stop.
class SignalKeeping final : public scan::Backend {
 public:
  explicit SignalKeeping(std::unique_ptr<scan::Backend> drivers) : drivers_(std::move(drivers)) {}

  base::Result<std::vector<scan::Device>> List(const base::Context& ctx) override {
    return kept(drivers_->List(ctx));
  }
  base::Result<std::vector<scan::Prop>> Props(const base::Context& ctx, const std::string& id) override {
    return kept(drivers_->Props(ctx, id));
  }
  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const scan::Settings& settings,
                          const scan::PageFunc& onPage) override {
    return kept(drivers_->Scan(ctx, id, settings, onPage));
  }
  base::Result<void> Stop(const std::string& id) override { return kept(drivers_->Stop(id)); }
  base::Result<void> Abort(const std::string& id) override { return kept(drivers_->Abort(id)); }

 private:
  template <class T>
  static T kept(T result) {
    platform::ShutdownSignals::Reassert();
    return result;
  }

  std::unique_ptr<scan::Backend> drivers_;
};

}  // namespace

std::unique_ptr<scan::Backend> MakeScanner(const Options& options, const sablekit::log::Logger& log) {
  if (!options.fakeScanner.empty()) {
    return std::make_unique<scan::Fake>(options.fakeScanner, std::chrono::milliseconds(300));
  }
  // No TWAIN helper exists for this platform, so no helper folders: the system's scanners only.
  return std::make_unique<SignalKeeping>(scan::NewPlatform(nullptr, log));
}

}  // namespace quillpost::app
