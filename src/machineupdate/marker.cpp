#include <fcntl.h>
#include <sys/stat.h>

#include "sablekit/base/files.h"
#include "src/machineupdate/machineupdate.h"

namespace quillpost::machineupdate {

namespace base = sablekit::base;

namespace {
constexpr auto kMarkInterval = std::chrono::seconds(5);
}  // namespace

void MarkScanning(const base::Context& ctx, const std::filesystem::path& path, const std::function<bool()>& scanning,
                  base::Clock& clock) {
  bool written = false;
  for (;;) {
    if (scanning()) {
      // Rewriting the file renews its time, which is all the updater looks at; the time is set
      // explicitly too, since truncating an empty file need not change it.
      if (base::WriteFile(path, "", 0600)) {
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        written = true;
      }
    } else if (written) {
      (void)base::RemoveAll(path);
      written = false;
    }
    if (!clock.Sleep(ctx, kMarkInterval)) break;
  }
  (void)base::RemoveAll(path);
}

}  // namespace quillpost::machineupdate
