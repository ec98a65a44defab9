/*
 * Provides a scanning back end with a single device whose pages are the image files of one folder.
 * List names the device after the folder's last element, and Props returns a fixed feeder and 200
 * dpi. Scan reads and sorts the image names, then passes each file's path to onPage, waiting the
 * delay between pages. The cancels_ map records each running scan's cancel function: Stop uses it,
 * and a second Scan of the same device fails as Busy.
 */
#include "src/scan/fake.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace quillpost::scan {

namespace fs = std::filesystem;

namespace {

bool isImageName(const fs::path& name) {
  // Only the final extension counts, lowercased, so "a.JPG" is a page and "a.jpg.txt" is not.
  std::string ext = name.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff";
}

// The last element of a path, ignoring trailing separators ("." for an empty path).
std::string lastElement(const fs::path& dir) {
  std::string s = dir.string();
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  return s.substr(s.find_last_of('/') + 1);
}

}  // namespace

Fake::Fake(fs::path dir, base::Duration delay, base::Clock& clock)
    : dir_(std::move(dir)), delay_(delay), clock_(clock) {}

base::Result<std::vector<Device>> Fake::List(const base::Context&) {
  return std::vector<Device>{{kDeviceId, "Test Scanner (" + lastElement(dir_) + ")", ""}};
}

base::Result<std::vector<Prop>> Fake::Props(const base::Context&, const std::string& id) {
  if (id != kDeviceId) return base::Fail(NotFound());
  return std::vector<Prop>{
      {"source", "Source", false, true, "feeder", {"feeder"}},
      {"dpi", "Resolution", false, true, 200, {200}},
  };
}

base::Result<std::vector<std::string>> Fake::pageNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // Iteration stops at the first error, which is then returned instead of a partial list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A folder named like an image is not a page; an entry that cannot be examined is left to the
    // receiver, which reports it as that page's error.
    std::error_code type_ec;
    if (isImageName(it->path().filename()) && !it->is_directory(type_ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return base::Fail(base::Error::FromErrorCode(ec, "open", dir_.string()));
  // Sorting gives byte order, so "B.png" comes before "a.png".
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<void> Fake::Scan(const base::Context& ctx, const std::string& id, const Settings&,
                              const PageFunc& onPage) {
  if (id != kDeviceId) return base::Fail(NotFound());
  // The derived context is what Stop cancels, leaving the caller's ctx untouched.
  auto [scan_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (cancels_.contains(id)) {
      // The refused scan's own context is cancelled before returning.
      cancel();
      return base::Fail(Busy());
    }
    cancels_[id] = cancel;
  }
  // Runs on every return after registration, removing this scan's entry and cancelling its
  // context. It holds references, which is valid because id and cancel outlive it in this frame.
  struct Release {
    Fake* fake;
    const std::string& id;
    std::function<void()>& cancel;
    ~Release() {
      {
        std::lock_guard lock(fake->mu_);
        fake->cancels_.erase(id);
      }
      cancel();
    }
  } release{this, id, cancel};

  auto names = pageNames();
  if (!names) return base::Fail(names.error());
  for (std::size_t i = 0; i < names->size(); ++i) {
    // The delay applies only between pages. The sleep's result is ignored because cancellation is
    // checked right after.
    if (i > 0 && delay_ > base::Duration::zero()) clock_.Sleep(scan_ctx, delay_);
    if (scan_ctx.Done()) return {};  // the pages delivered so far stand
    onPage(Page{static_cast<int>(i), dir_ / (*names)[i], {}, false});
  }
  return {};
}

base::Result<void> Fake::Stop(const std::string& id) {
  // Stopping an unknown device or an idle one does nothing and still succeeds. The cancel runs
  // under mu_.
  std::lock_guard lock(mu_);
  if (auto it = cancels_.find(id); it != cancels_.end()) it->second();
  return {};
}

}  // namespace quillpost::scan
