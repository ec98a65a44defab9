// The pixel size an image file's header claims, read without decoding it: PNG, JPEG, TIFF (the
// first image, classic or BigTIFF) and BMP. Lets the watcher refuse an image far larger than any
// scanned page before it costs the memory of its pixels.
//
// The header is untrusted: every offset and length is checked in 64-bit arithmetic before it is
// used, and the header is read as the decoders read it (the first of repeated TIFF tags, every
// integer type a TIFF size may have, the 16-bit sizes of a core-header BMP, a JPEG's segments
// walked as the JPEG decoder walks them). A size is stated only when the decoder would find the
// same one; where this reader cannot tell, it states none and the render child, which applies the
// same bound from its decoder's own header read before any pixel, decides.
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

// How far into a file the JPEG frame header is looked for: past it, the size is left to the
// render child. Also the most of a file's start that is read at once.
inline constexpr std::size_t kHeaderScanBytes = std::size_t{1} << 20;

// None when the format is not one of the four, its header cannot be read as the decoder reads it,
// or the JPEG frame header does not end within kHeaderScanBytes. Sizes are always positive.
std::optional<ImageSize> HeaderSize(std::string_view data);

// HeaderSize of a file, read from its start (and, for a TIFF, where its first directory lies)
// without reading the whole file; none also when it cannot be read.
std::optional<ImageSize> FileHeaderSize(const std::filesystem::path& path);

// Whether an image of this size has more than maxPixels pixels; without overflow for any size.
bool MorePixelsThan(const ImageSize& size, std::int64_t maxPixels);

}  // namespace quillpost::watch
