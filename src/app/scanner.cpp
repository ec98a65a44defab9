#include "src/app/scanner.h"

#include <chrono>

#include "src/scan/fake.h"

namespace quillpost::app {

namespace base = sablekit::base;

namespace {

class Unsupported final : public scan::Backend {
 public:
  base::Result<std::vector<scan::Device>> List(const base::Context&) override { return fail(); }
  base::Result<std::vector<scan::Prop>> Props(const base::Context&, const std::string&) override { return fail(); }
  base::Result<void> Scan(const base::Context&, const std::string&, const scan::Settings&,
                          const scan::PageFunc&) override {
    return fail();
  }
  base::Result<void> Stop(const std::string&) override { return fail(); }

 private:
  static std::unexpected<base::Error> fail() { return base::Fail(scan::NotSupported()); }
};

}  // namespace

std::unique_ptr<scan::Backend> MakeScanner(const Options& options) {
  if (!options.fakeScanner.empty()) {
    return std::make_unique<scan::Fake>(options.fakeScanner, std::chrono::milliseconds(300));
  }
  return std::make_unique<Unsupported>();
}

}  // namespace quillpost::app
