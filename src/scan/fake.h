// The development back end: one scanner, "fake-dir", whose pages are the image files of a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sablekit/base/clock.h"
#include "src/scan/scan.h"

namespace quillpost::scan {

class Fake final : public Backend {
 public:
  // The scanner's id.
  static constexpr const char* kDeviceId = "fake-dir";

  // Pages are the files of `dir` ending in .jpg, .jpeg, .png, .tif or .tiff (any case), in byte
  // order of their names, with `delay` waited on `clock` between two pages.
  Fake(std::filesystem::path dir, base::Duration delay, base::Clock& clock = base::RealClock());

  const std::filesystem::path& Dir() const { return dir_; }
  base::Duration Delay() const { return delay_; }

  base::Result<std::vector<Device>> List(const base::Context& ctx) override;
  base::Result<std::vector<Prop>> Props(const base::Context& ctx, const std::string& id) override;
  // The settings are ignored. A scan stopped or cancelled between pages ends without an error.
  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const Settings& settings,
                          const PageFunc& onPage) override;
  base::Result<void> Stop(const std::string& id) override;

 private:
  base::Result<std::vector<std::string>> pageNames() const;

  const std::filesystem::path dir_;
  const base::Duration delay_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> cancels_;  // guarded by mu_; the running scan's cancel per device
};

}  // namespace quillpost::scan
