// The pixel size an image file's header claims, read without decoding it: PNG, JPEG, TIFF (the
// first image) and BMP. Lets the watcher refuse an image far larger than any scanned page before
// it costs the memory of its pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillpost::watch {

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// None when the format is not one of the four or its header cannot be read (the decoder then
// says why).
std::optional<ImageSize> HeaderSize(std::string_view data);

// HeaderSize of a file, read from its start (and, for a TIFF, its first directory) without
// reading the whole file; none also when it cannot be read.
std::optional<ImageSize> FileHeaderSize(const std::filesystem::path& path);

}  // namespace quillpost::watch
