// The log file with one rotation: when a write would take the file past its limit, the file is
// moved to the ".1" name (replacing the older one) and a new file is started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "sablekit/base/error.h"
#include "sablekit/log/text.h"

namespace sablekit::applog {

inline constexpr std::int64_t kLogFileLimit = 5 * 1024 * 1024;

class RotatingFile final : public log::Writer {
 public:
  // Opens `path` for appending (0600) and takes its size.
  static base::Result<std::shared_ptr<RotatingFile>> Open(std::filesystem::path path,
                                                          std::int64_t limit = kLogFileLimit);

  RotatingFile(std::filesystem::path path, std::int64_t limit, int fd, std::int64_t size)
      : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}
  ~RotatingFile() override;

  // Appends one record's line whole. A record larger than the limit is written into an empty file.
  // When the file could not be opened again after a rotation, every write tries again, so a
  // passing fault does not end file logging for the rest of the run. After Close writes fail.
  base::Result<void> Write(std::string_view data) override;

  // Later writes fail; a second call does nothing.
  void Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  base::Result<void> reopenLocked();

  const std::filesystem::path path_;
  const std::int64_t limit_;
  std::mutex mu_;
  int fd_;               // guarded by mu_; -1 when closed or when a reopen failed
  std::int64_t size_;    // guarded by mu_; bytes in the open file
  bool closed_ = false;  // guarded by mu_
};

}  // namespace sablekit::applog
