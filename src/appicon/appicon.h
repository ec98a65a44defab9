// The application icon: a blue square holding a white page with a barcode and two text lines,
// drawn at any size so the tray gets crisp pixels instead of a scaled bitmap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::appicon {

// Non-premultiplied 8-bit RGBA, rows top to bottom, 4 bytes a pixel.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;

  // The pixel at (x, y) as 0xRRGGBBAA; callers keep x and y inside the image.
  std::uint32_t At(int x, int y) const;
};

// The icon on a size × size canvas; everything not painted stays fully transparent. A negative
// or zero size gives an empty image.
Image Draw(int size);

// Draw, encoded as PNG with the default compression.
sablekit::base::Result<std::string> PNG(int size);

// The icon as a file, for what names an icon by its path (the shortcuts beside watched files):
// its name in the agent's data folder, and its size.
inline constexpr const char* kFileName = "quillpost.png";
inline constexpr int kFileSize = 64;

// Writes PNG(kFileSize) to `path` (mode 0644, atomically) unless the file already holds it.
sablekit::base::Result<void> WriteFile(const std::filesystem::path& path);

}  // namespace quillpost::appicon
