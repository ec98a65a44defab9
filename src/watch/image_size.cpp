#include "src/watch/image_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace quillpost::watch {

namespace {

using std::uint64_t;

// An image's bytes: its start, held at once, and any other range, read where it lies.
struct Bytes {
  std::string_view head;  // the first kHeaderScanBytes (all of a shorter file)
  // Up to n bytes from offset `at`; fewer at the end.
  std::function<std::string(uint64_t at, std::size_t n)> at;
};

// n bytes (1 to 8) at `at` of d, which must hold them.
uint64_t number(std::string_view d, std::size_t at, int n, bool little) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(d[at + (little ? n - 1 - i : i)]);
    v = (v << 8) | b;
  }
  return v;
}

// Whether d holds n bytes from `at`, in arithmetic that cannot wrap.
bool holds(std::string_view d, uint64_t at, uint64_t n) { return at <= d.size() && n <= d.size() - at; }

std::optional<ImageSize> positive(uint64_t width, uint64_t height) {
  // Beyond 2^62 a side is only a number in a forged header; it is refused by its size anyway.
  constexpr uint64_t kMost = uint64_t{1} << 62;
  if (width == 0 || height == 0 || width > kMost || height > kMost) return std::nullopt;
  return ImageSize{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

// The IHDR chunk, which the decoder requires first and 13 bytes long.
std::optional<ImageSize> png(std::string_view d) {
  if (!holds(d, 8, 16) || number(d, 8, 4, false) != 13 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return positive(number(d, 16, 4, false), number(d, 20, 4, false));
}

// The markers up to the frame header, walked as the JPEG decoder walks them: between segments it
// passes over any bytes up to an 0xFF, fill bytes, and stuffed zeros; a segment it merely skips
// (APPn, COM, DNL) with a length below 2 skips nothing past its length bytes; a table segment is
// read exactly to its length or refused. Any marker it refuses before a frame header (a second
// start of image, a scan, the end, a frame type it does not decode, an unknown marker) gives none,
// and so does a frame header that does not end within the start of the file.
std::optional<ImageSize> jpeg(std::string_view d) {
  std::size_t at = 2;
  for (;;) {
    unsigned char marker = 0;
    for (;;) {
      while (at < d.size() && static_cast<unsigned char>(d[at]) != 0xFF) ++at;
      while (at < d.size() && static_cast<unsigned char>(d[at]) == 0xFF) ++at;
      if (at >= d.size()) return std::nullopt;
      marker = static_cast<unsigned char>(d[at++]);
      if (marker != 0) break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no parameters
    if (!holds(d, at, 2)) return std::nullopt;
    const uint64_t length = number(d, at, 2, false);
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC9:
      case 0xCA:
        // Length, precision, height, width.
        if (!holds(d, at, 7)) return std::nullopt;
        return positive(number(d, at + 5, 2, false), number(d, at + 3, 2, false));
      case 0xC4:  // Huffman tables
      case 0xCC:  // arithmetic conditioning
      case 0xDB:  // quantisation tables
        if (length < 2) return std::nullopt;
        at += length;
        break;
      case 0xDD:  // restart interval
        if (length != 4) return std::nullopt;
        at += length;
        break;
      case 0xDC:  // number of lines
      case 0xFE:  // comment
        at += length < 2 ? 2 : length;
        break;
      default:
        if (marker >= 0xE0 && marker <= 0xEF) {  // APPn
          at += length < 2 ? 2 : length;
          break;
        }
        return std::nullopt;
    }
  }
}

// The first directory's ImageWidth and ImageLength, as the TIFF library reads them: only the first
// entry of a repeated tag counts; a size must have one value of an integer type (any of the eight,
// signed ones not negative, 64-bit ones within 32 bits); a directory of more than 4096 entries,
// or one that does not lie whole in the file, is refused.
std::optional<ImageSize> tiff(const Bytes& b) {
  const std::string_view h = b.head;
  const bool little = h[0] == 'I';
  const bool big = h[2] == '+' || h[3] == '+';
  auto num = [&](std::string_view d, std::size_t at, int n) { return number(d, at, n, little); };
  uint64_t ifd = 0;
  if (big) {
    if (!holds(h, 0, 16) || num(h, 4, 2) != 8 || num(h, 6, 2) != 0) return std::nullopt;
    ifd = num(h, 8, 8);
  } else {
    if (!holds(h, 0, 8)) return std::nullopt;
    ifd = num(h, 4, 4);
  }
  const int countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  const int fieldBytes = big ? 8 : 4;  // the value field: the value itself when it fits, else its offset
  const std::string countField = b.at(ifd, countBytes);
  if (countField.size() != static_cast<std::size_t>(countBytes)) return std::nullopt;
  const uint64_t count = num(countField, 0, countBytes);
  if (count == 0 || count > 4096) return std::nullopt;
  if (ifd > UINT64_MAX - countBytes) return std::nullopt;
  const std::string dir = b.at(ifd + countBytes, count * entryBytes);
  if (dir.size() != count * entryBytes) return std::nullopt;

  // One value of an integer type from an entry; none when the library would refuse it.
  auto value = [&](std::size_t e) -> std::optional<uint64_t> {
    const uint64_t type = num(dir, e + 2, 2);
    const uint64_t n = num(dir, e + 4, big ? 8 : 4);
    if (n != 1) return std::nullopt;
    const std::size_t field = e + 4 + (big ? 8 : 4);
    auto signedOf = [](uint64_t v, int bytes) {
      const int shift = 64 - 8 * bytes;
      return static_cast<std::int64_t>(v << shift) >> shift;
    };
    auto unsignedOrNone = [](std::int64_t v) -> std::optional<uint64_t> {
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    };
    switch (type) {
      case 1:  // BYTE
        return num(dir, field, 1);
      case 6:  // SBYTE
        return unsignedOrNone(signedOf(num(dir, field, 1), 1));
      case 3:  // SHORT
        return num(dir, field, 2);
      case 8:  // SSHORT
        return unsignedOrNone(signedOf(num(dir, field, 2), 2));
      case 4:   // LONG
      case 13:  // IFD
        return num(dir, field, 4);
      case 9:  // SLONG
        return unsignedOrNone(signedOf(num(dir, field, 4), 4));
      case 16:    // LONG8
      case 17:    // SLONG8
      case 18: {  // IFD8
        uint64_t v = 0;
        if (big) {
          v = num(dir, field, 8);
        } else {
          // Eight bytes do not fit the classic field: they lie at its offset.
          const std::string out = b.at(num(dir, field, fieldBytes), 8);
          if (out.size() != 8) return std::nullopt;
          v = num(out, 0, 8);
        }
        if (type == 17 && static_cast<std::int64_t>(v) < 0) return std::nullopt;
        if (v > 0xFFFFFFFFu) return std::nullopt;
        return v;
      }
      default:
        return std::nullopt;
    }
  };

  std::optional<uint64_t> width, height;
  std::set<uint64_t> seen;
  for (uint64_t i = 0; i < count; ++i) {
    const std::size_t e = static_cast<std::size_t>(i * entryBytes);
    const uint64_t tag = num(dir, e, 2);
    if (!seen.insert(tag).second) continue;  // a repeat: the library ignores it
    if (tag != 256 && tag != 257) continue;
    auto v = value(e);
    if (!v) return std::nullopt;
    (tag == 256 ? width : height) = *v;
  }
  if (!width || !height) return std::nullopt;
  return positive(*width, *height);
}

// The core header (12 bytes) has 16-bit sizes; the others signed 32-bit ones, a negative height
// meaning rows top down. Header sizes between the two, and below 12, the decoder refuses.
std::optional<ImageSize> bmp(std::string_view d) {
  if (!holds(d, 0, 18)) return std::nullopt;
  const uint64_t header = number(d, 14, 4, true);
  if (header == 12) {
    if (!holds(d, 18, 4)) return std::nullopt;
    return positive(number(d, 18, 2, true), number(d, 20, 2, true));
  }
  if (header < 40 || !holds(d, 18, 8)) return std::nullopt;
  const auto width = static_cast<std::int32_t>(number(d, 18, 4, true));
  const auto height = static_cast<std::int32_t>(number(d, 22, 4, true));
  if (width <= 0 || height == 0) return std::nullopt;
  const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  return positive(static_cast<uint64_t>(width), static_cast<uint64_t>(rows));
}

// The formats by the same first bytes the decoders are chosen by.
std::optional<ImageSize> headerSize(const Bytes& b) {
  using namespace std::string_view_literals;
  const std::string_view h = b.head;
  if (h.starts_with("\x89PNG\r\n\x1A\n"sv)) return png(h);
  if (h.starts_with("\xFF\xD8\xFF"sv)) return jpeg(h);
  if (h.starts_with("II*\0"sv) || h.starts_with("MM\0*"sv) || h.starts_with("II+\0"sv) || h.starts_with("MM\0+"sv)) {
    return tiff(b);
  }
  if (h.starts_with("BM"sv)) return bmp(h);
  return std::nullopt;
}

// Up to n bytes of fd from offset `at`.
std::string readAt(int fd, uint64_t at, std::size_t n) {
  std::string out;
  if (at > static_cast<uint64_t>(INT64_MAX)) return out;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    if (at + got > static_cast<uint64_t>(INT64_MAX)) break;
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<ImageSize> HeaderSize(std::string_view data) {
  Bytes b{data.substr(0, kHeaderScanBytes), [data](uint64_t at, std::size_t n) {
            if (at >= data.size()) return std::string();
            return std::string(data.substr(static_cast<std::size_t>(at), n));
          }};
  return headerSize(b);
}

std::optional<ImageSize> FileHeaderSize(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string head = readAt(fd, 0, kHeaderScanBytes);
  // A TIFF directory may follow the pixels: it is read where it lies, never more of it than a
  // directory of the most entries the library takes.
  Bytes b{head, [fd](uint64_t at, std::size_t n) { return readAt(fd, at, std::min<std::size_t>(n, 4096 * 20)); }};
  auto size = headerSize(b);
  ::close(fd);
  return size;
}

bool MorePixelsThan(const ImageSize& size, std::int64_t maxPixels) {
  if (size.width <= 0 || size.height <= 0) return false;
  return size.width > maxPixels / size.height;
}

}  // namespace quillpost::watch
