// Pieces of bytes kept on disk for a while: the rendered pages of a watched file between reading
// its barcodes and splitting it, so that only one page is ever held in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::watch {

class Spool {
 public:
  // An unnamed owner-only file in $TMPDIR (else /tmp): nothing is left behind, even by a crash.
  static sablekit::base::Result<Spool> Open();

  Spool(Spool&& o) noexcept;
  Spool& operator=(Spool&& o) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends a piece; pieces are numbered from 0 in the order they were added.
  sablekit::base::Result<void> Add(std::string_view bytes);
  // The piece numbered i.
  sablekit::base::Result<std::string> Get(std::size_t i) const;
  std::size_t Size() const { return pieces_.size(); }

 private:
  explicit Spool(int fd) : fd_(fd) {}

  int fd_ = -1;
  off_t end_ = 0;
  std::vector<std::pair<off_t, std::size_t>> pieces_;  // offset and length
};

}  // namespace quillpost::watch
