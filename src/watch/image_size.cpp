#include "src/watch/image_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillpost::watch {

namespace {

std::uint32_t be(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

std::uint32_t le(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

std::optional<ImageSize> png(std::string_view d) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (d.size() < 24 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be(d, 16, 4), be(d, 20, 4)};
}

std::optional<ImageSize> jpeg(std::string_view d) {
  std::size_t at = 2;
  while (at + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xFF) return std::nullopt;
    auto marker = static_cast<unsigned char>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    std::uint32_t length = be(d, at + 2, 2);
    // Start of frame (any kind but the DHT, JPG and DAC markers that share the range).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (at + 9 > d.size()) return std::nullopt;
      return ImageSize{be(d, at + 7, 2), be(d, at + 5, 2)};
    }
    if (marker == 0xDA || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<ImageSize> tiff(std::string_view d) {
  if (d.size() < 8) return std::nullopt;
  const bool little = d[0] == 'I';
  auto num = [&](std::size_t at, int n) { return little ? le(d, at, n) : be(d, at, n); };
  std::uint32_t ifd = num(4, 4);
  if (ifd + 2 > d.size()) return std::nullopt;
  std::uint32_t count = num(ifd, 2);
  ImageSize size;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    if (entry + 12 > d.size()) return std::nullopt;
    std::uint32_t tag = num(entry, 2);
    std::uint32_t type = num(entry + 2, 2);
    if (tag != 256 && tag != 257) continue;
    std::int64_t value = type == 3 ? num(entry + 8, 2) : num(entry + 8, 4);  // SHORT or LONG
    (tag == 256 ? size.width : size.height) = value;
  }
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

std::optional<ImageSize> bmp(std::string_view d) {
  if (d.size() < 26) return std::nullopt;
  auto height = static_cast<std::int32_t>(le(d, 22, 4));  // negative: rows top down
  return ImageSize{static_cast<std::int32_t>(le(d, 18, 4)), std::abs(static_cast<std::int64_t>(height))};
}

// Up to n bytes of fd from offset `at`.
std::string readAt(int fd, std::uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The start of a file holds every header but a TIFF's, whose first directory may follow the
// pixels: it is read where it is and put behind a header of its own.
constexpr std::size_t kHeadBytes = 1 << 20;

}  // namespace

std::optional<ImageSize> FileHeaderSize(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string head = readAt(fd, 0, kHeadBytes);
  std::optional<ImageSize> size = HeaderSize(head);
  const bool isTiff = head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4));
  if (!size && isTiff && head.size() >= 8) {
    const bool little = head[0] == 'I';
    auto num = [&](std::string_view d, std::size_t at, int n) { return little ? le(d, at, n) : be(d, at, n); };
    const std::uint32_t ifd = num(head, 4, 4);
    const std::string countBytes = readAt(fd, ifd, 2);
    if (countBytes.size() == 2) {
      const std::size_t count = num(countBytes, 0, 2);
      // The header, with the directory moved right behind it (offset 8).
      std::string tiff = head.substr(0, 4);
      tiff += little ? std::string("\x08\0\0\0", 4) : std::string("\0\0\0\x08", 4);
      tiff += countBytes + readAt(fd, std::uint64_t{ifd} + 2, count * 12);
      size = HeaderSize(tiff);
    }
  }
  ::close(fd);
  return size;
}

std::optional<ImageSize> HeaderSize(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return png(d);
  if (d.starts_with("\xFF\xD8")) return jpeg(d);
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4))) return tiff(d);
  if (d.starts_with("BM")) return bmp(d);
  return std::nullopt;
}

}  // namespace quillpost::watch
