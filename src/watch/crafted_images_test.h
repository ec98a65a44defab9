// Image files written by hand, for the header reader's tests and fuzz target: TIFF directories of
// any shape (classic or BigTIFF, either byte order, repeated tags, any value type) around one
// uncompressed grey strip or one compressed strip or tile, and JPEG files with segments put in
// front of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::watch::crafted {

enum TiffType : std::uint16_t {
  kByte = 1,
  kShort = 3,
  kLong = 4,
  kSByte = 6,
  kSShort = 8,
  kSLong = 9,
  kLong8 = 16,
  kSLong8 = 17,
};

struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint64_t value;
  std::uint64_t count = 1;
};

struct TiffForm {
  bool big = false;  // BigTIFF
  bool little = true;
};

inline void putNumber(std::string& out, std::uint64_t v, int bytes, bool little) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (little ? i : bytes - 1 - i);
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}

inline int typeBytes(std::uint16_t type) {
  switch (type) {
    case kByte:
    case kSByte:
      return 1;
    case kShort:
    case kSShort:
      return 2;
    case kLong8:
    case kSLong8:
      return 8;
    default:
      return 4;
  }
}

// The header size of a form: where the strip begins.
inline std::uint64_t StripAt(const TiffForm& f) { return f.big ? 16 : 8; }

// A TIFF of the header, the pixels, then the one directory with these entries in this order. A
// value too wide for the entry's field (an 8-byte one in a classic TIFF) goes behind the directory.
inline std::string Tiff(const TiffForm& f, const std::vector<TiffEntry>& entries, std::string_view pixels) {
  const int countBytes = f.big ? 8 : 2, offsetBytes = f.big ? 8 : 4;
  const std::uint64_t entryBytes = f.big ? 20 : 12;
  std::string out = f.little ? (f.big ? std::string("II+\0", 4) : std::string("II*\0", 4))
                             : (f.big ? std::string("MM\0+", 4) : std::string("MM\0*", 4));
  std::uint64_t ifd = StripAt(f) + pixels.size();
  ifd += ifd % 2;
  if (f.big) {
    putNumber(out, 8, 2, f.little);
    putNumber(out, 0, 2, f.little);
  }
  putNumber(out, ifd, offsetBytes, f.little);
  out += pixels;
  out.resize(ifd, '\0');
  std::uint64_t spill = ifd + countBytes + entries.size() * entryBytes + offsetBytes;
  std::string behind;
  putNumber(out, entries.size(), countBytes, f.little);
  for (const auto& e : entries) {
    putNumber(out, e.tag, 2, f.little);
    putNumber(out, e.type, 2, f.little);
    putNumber(out, e.count, offsetBytes, f.little);
    const int n = typeBytes(e.type);
    if (n > offsetBytes) {
      putNumber(out, spill + behind.size(), offsetBytes, f.little);
      putNumber(behind, e.value, n, f.little);
    } else {
      putNumber(out, e.value, n, f.little);
      out.append(static_cast<std::size_t>(offsetBytes - n), '\0');
    }
  }
  putNumber(out, 0, offsetBytes, f.little);  // no next directory
  return out + behind;
}

// The directory of a width x height grey image in one uncompressed strip of `stripBytes` bytes.
inline std::vector<TiffEntry> GreyEntries(const TiffForm& f, TiffEntry width, TiffEntry height,
                                          std::uint64_t stripBytes) {
  return {width,
          height,
          {258, kShort, 8},           // bits per sample
          {259, kShort, 1},           // no compression
          {262, kShort, 1},           // black is zero
          {273, kLong, StripAt(f)},   // strip offset
          {277, kShort, 1},           // samples per pixel
          {278, kLong, height.value},  // rows per strip
          {279, kLong, stripBytes}};
}

// A whole grey image of this size in the form, with plain SHORT sizes.
inline std::string GreyTiff(const TiffForm& f, std::uint16_t width, std::uint16_t height) {
  const std::string pixels(static_cast<std::size_t>(width) * height, '\x80');
  return Tiff(f, GreyEntries(f, {256, kShort, width}, {257, kShort, height}, pixels.size()), pixels);
}

// n bytes of one grey value, compressed with PackBits (runs of at most 128).
inline std::string PackBits(std::size_t n, char value) {
  std::string out;
  for (; n > 0; n -= std::min<std::size_t>(n, 128)) {
    out += static_cast<char>(1 - static_cast<int>(std::min<std::size_t>(n, 128)));
    out += value;
  }
  return out;
}

// A width x height grey image of `samples` 8-bit samples a pixel stored in one piece compressed
// with PackBits (libtiff would cut an uncompressed strip into many): a strip, or (tile > 0) one
// tile of tile x tile pixels; `data` is the piece's bytes.
inline std::string OnePieceTiff(std::uint16_t width, std::uint16_t height, std::uint16_t samples,
                                std::uint32_t tile, std::string_view data) {
  const TiffForm f;
  std::vector<TiffEntry> entries{{256, kShort, width},  {257, kShort, height}, {258, kShort, 8},
                                 {259, kShort, 32773},  {262, kShort, 1}};
  if (tile == 0) {
    entries.insert(entries.end(), {{273, kLong, StripAt(f)},
                                   {277, kShort, samples},
                                   {278, kLong, height},
                                   {279, kLong, data.size()}});
  } else {
    entries.insert(entries.end(), {{277, kShort, samples},
                                   {322, kLong, tile},
                                   {323, kLong, tile},
                                   {324, kLong, StripAt(f)},
                                   {325, kLong, data.size()}});
  }
  return Tiff(f, entries, data);
}

// The JPEG with these bytes put right behind its start-of-image marker.
inline std::string WithSegments(std::string_view jpeg, std::string_view segments) {
  std::string out(jpeg.substr(0, 2));
  out.append(segments).append(jpeg.substr(2));
  return out;
}

// A comment segment of n bytes (at most 65533).
inline std::string Comment(std::size_t n) {
  std::string s = "\xFF\xFE";
  putNumber(s, n + 2, 2, false);
  return s + std::string(n, 'c');
}

// The JPEG with the size in its frame header replaced (its pixels stay those of the old size).
inline std::string WithJpegSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      std::string size;
      putNumber(size, height, 2, false);
      putNumber(size, width, 2, false);
      jpeg.replace(at + 5, 4, size);
      return jpeg;
    }
    at += 2 + length;
  }
  return jpeg;
}

// The CRC-32 of PNG chunks.
inline std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The PNG with the size in its header replaced, and the header's checksum made to match.
inline std::string WithPngSize(std::string png, std::uint32_t width, std::uint32_t height) {
  std::string size;
  putNumber(size, width, 4, false);
  putNumber(size, height, 4, false);
  png.replace(16, 8, size);
  std::string crc;
  putNumber(crc, Crc32(std::string_view(png).substr(12, 17)), 4, false);
  png.replace(29, 4, crc);
  return png;
}

}  // namespace quillpost::watch::crafted
