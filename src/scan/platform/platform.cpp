#include "src/scan/platform/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

#include "src/scan/sane/sane.h"
#include "src/scan/wia/backend.h"

namespace quillpost::scan {

namespace fs = std::filesystem;

namespace {

bool isTwainID(const std::string& id) { return id.starts_with("tw"); }

class Platform final : public Backend {
 public:
  Platform(std::vector<std::unique_ptr<twain::Client>> twains, std::unique_ptr<wia::WiaBackend> wia,
           sablekit::log::Logger log)
      : twains_(std::move(twains)), wia_(std::move(wia)), log_(std::move(log)) {}

  base::Result<std::vector<Device>> List(const base::Context& ctx) override {
    std::vector<Device> out;
    bool listed = false;
    for (auto& tw : twains_) {
      auto devices = tw->List(ctx);
      if (!devices) {
        log_.Info("TWAIN scanners unavailable", {{"helper", tw->Exe}, {"error", devices.error()}});
        continue;
      }
      listed = true;
      out.insert(out.end(), devices->begin(), devices->end());
    }
    auto devices = wia_->List(ctx);
    if (!devices) {
      // The TWAIN scanners found are still offered; only when nothing could be listed at all is
      // the listing a failure.
      log_.Info("WIA scanners unavailable", {{"error", devices.error()}});
      if (!listed) return base::Fail(devices.error());
    } else {
      out.insert(out.end(), devices->begin(), devices->end());
    }
    MarkDriver(out);
    DistinctNames(out);
    return out;
  }

  base::Result<std::vector<Prop>> Props(const base::Context& ctx, const std::string& id) override {
    if (!isTwainID(id)) return wia_->Props(ctx, id);
    if (auto* tw = owner(id)) return tw->Settings(ctx, id);
    return base::Fail(NotFound());
  }

  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const Settings& settings,
                          const PageFunc& onPage) override {
    if (!isTwainID(id)) return wia_->Scan(ctx, id, settings, onPage);
    if (auto* tw = owner(id)) return tw->Scan(ctx, id, settings, onPage);
    return base::Fail(NotFound());
  }

  base::Result<void> Stop(const std::string& id) override {
    if (!isTwainID(id)) return wia_->Stop(id);
    if (auto* tw = owner(id)) return tw->Stop(id);
    return {};
  }
  base::Result<void> Abort(const std::string& id) override {
    if (!isTwainID(id)) return wia_->Abort(id);
    // A helper's stop is the only cut it offers.
    if (auto* tw = owner(id)) return tw->Stop(id);
    return {};
  }

 private:
  twain::Client* owner(const std::string& id) {
    for (auto& tw : twains_) {
      if (id.starts_with(tw->Prefix)) return tw.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<twain::Client>> twains_;
  std::unique_ptr<wia::WiaBackend> wia_;
  sablekit::log::Logger log_;
};

fs::path twain64Marker(const PlatformOptions& options) {
  if (!options.Twain64Marker.empty()) return options.Twain64Marker;
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return {};
  return fs::path(root) / "System32" / "TWAINDSM.dll";
}

}  // namespace

void MarkDriver(std::vector<Device>& devices) {
  for (const auto& d : devices) {
    if (d.Name.find("PaperStream") != std::string::npos) return;
  }
  for (auto& d : devices) {
    if (!isTwainID(d.Id) && d.Name.starts_with("fi-")) {
      d.TwainDriver = "psip";
      return;
    }
  }
}

void DistinctNames(std::vector<Device>& devices) {
  std::map<std::string, int> uses;
  for (const auto& d : devices) ++uses[d.Name];
  for (auto& d : devices) {
    if (uses[d.Name] > 1) d.Name += " (" + d.Id + ")";
  }
}

fs::path DefaultSocketDir() {
  // Room for the longest socket name ("Ferrowind64-" and a process id) within a socket address.
  constexpr std::size_t kRoom = 108 - 1 - 1 - 12 - 10;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    fs::path dir = fs::path(run) / "quillpost-twain";
    if (dir.string().size() <= kRoom) return dir;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  fs::path dir = (ec ? fs::path("/tmp") : tmp) / ("quillpost-twain-" + std::to_string(::geteuid()));
  if (dir.string().size() <= kRoom) return dir;
  return fs::path("/tmp") / ("quillpost-twain-" + std::to_string(::geteuid()));
}

std::unique_ptr<Backend> NewPlatform(std::shared_ptr<HelperDirs> dirs, sablekit::log::Logger log,
                                     PlatformOptions options) {
  auto automation = options.Automation ? options.Automation : sane::NewAutomation();
  std::error_code ec;
  fs::path temp = !options.TempDir.empty() ? options.TempDir : fs::temp_directory_path(ec);
  if (temp.empty()) temp = "/tmp";
  auto wia = std::make_unique<wia::WiaBackend>(std::move(automation), temp);

  std::vector<std::unique_ptr<twain::Client>> twains;
  if (dirs) {
    fs::path socketDir = options.SocketDir.empty() ? DefaultSocketDir() : options.SocketDir;
    auto add = [&](std::string exe, std::string pipe, std::string prefix, std::string suffix, bool wide) {
      auto c = std::make_unique<twain::Client>();
      c->Exe = std::move(exe);
      c->Pipe = std::move(pipe);
      c->Prefix = std::move(prefix);
      c->Suffix = std::move(suffix);
      c->SocketDir = socketDir;
      c->Log = log;
      c->Times = options.TwainTimes;
      c->Dir = [dirs, wide](const base::Context& ctx) {
        return wide ? dirs->Ferrowind64Dir(ctx) : dirs->FerrowindDir(ctx);
      };
      twains.push_back(std::move(c));
    };
    add("Ferrowind.exe", "Ferrowind", "tw-", "", false);
    fs::path marker = twain64Marker(options);
    if (!marker.empty() && fs::exists(marker, ec)) add("Ferrowind64.exe", "Ferrowind64-", "tw64-", " (x64)", true);
  }
  return std::make_unique<Platform>(std::move(twains), std::move(wia), std::move(log));
}

}  // namespace quillpost::scan
