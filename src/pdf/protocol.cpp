/*
 * Parses the mode strings a PDF renderer runs in, and reads the renderer's answer from a byte
 * stream. An answer is a run of items, each led by a four-byte little-endian length, then a zero
 * length, then a length-led message. Buffered wraps the read callback so lengths and bodies can be
 * taken in pieces. ReadAnswer checks each length against an AnswerLimit before reading the body,
 * and for pages it uses PageBoundOf to cap the size from the PNG header. Each item goes to onItem
 * as soon as it is read; an early end gives ErrStopped, and an oversize claim gives an error
 * wrapping ErrTooLong.
 */
#include <charconv>
#include <cstdint>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/protocol_internal.h"

namespace quillpost::pdf {

namespace {

// Succeeds only when all of s is an integer that fits in int: "12x" and "" both fail.
bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads through a buffer; the stream's end or an error both end it.
class Buffered {
 public:
  explicit Buffered(const ReadFn& read) : read_(read), buf_(64 * 1024) {}

  // Up to n bytes appended to out; false when the stream ended first.
  bool Take(std::size_t n, std::string& out) {
    while (n > 0) {
      // Refills only once the buffer is drained, since fill overwrites it and resets pos_.
      if (pos_ == len_ && !fill()) return false;
      std::size_t k = std::min(n, len_ - pos_);
      out.append(buf_.data() + pos_, k);
      pos_ += k;
      n -= k;
    }
    return true;
  }

  // Decodes four bytes little-endian: bytes 01 02 00 00 give 0x0201, which is 513.
  bool Length(std::uint32_t& v) {
    std::string b;
    if (!Take(4, b)) return false;
    v = static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
    return true;
  }

 private:
  bool fill() {
    long n = read_(buf_.data(), buf_.size());
    // A zero or negative count both end the stream, so callers cannot tell a read error from its
    // end.
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  // Held by reference, so the ReadFn must outlive this object.
  const ReadFn& read_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

const base::Error& ErrUnsupported() {
  static const base::Error e("PDF pages cannot be rendered on this platform");
  return e;
}

const base::Error& ErrStopped() {
  static const base::Error e("PDF renderer stopped unexpectedly");
  return e;
}

std::optional<Request> ParseRequest(std::string_view mode) {
  if (mode == "text") return Request{.kind = Request::Kind::kText};
  if (mode == "pages") return Request{.kind = Request::Kind::kPages};
  if (mode == kBarcodesMode) return Request{.kind = Request::Kind::kBarcodes};
  auto comma = mode.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  Request r;
  // "3,800" gives maxPages 3 and width 800; a width outside 0 to kMaxWidth is refused below.
  if (!parseInt(mode.substr(0, comma), r.maxPages) || !parseInt(mode.substr(comma + 1), r.width)) return std::nullopt;
  if (r.width < 0 || r.width > kMaxWidth) return std::nullopt;
  return r;
}

std::string RenderMode(int maxPages, int width) { return std::to_string(maxPages) + "," + std::to_string(width); }

const base::Error& ErrTooLong() {
  static const base::Error e("PDF renderer sent more than the request takes");
  return e;
}

PageBound PageBoundOf(std::string_view head, int width) {
  using namespace std::string_view_literals;
  auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Reads a big-endian 32-bit value, the byte order PNG uses.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  // This fallback bound is returned whenever the head is not a PNG the child would write.
  PageBound other{kPageAllowance, "without the header of a PNG page"};
  if (width > 0) other.what.append(" ").append(std::to_string(width)).append(" pixels wide");
  if (head.size() < kPageHeadBytes || !head.starts_with("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"sv)) return other;
  // In the IHDR chunk, width sits at byte 16 and height at byte 20, after the 8-byte signature and
  // the chunk's length and type.
  const std::int64_t w = be(16), h = be(20);
  const auto depth = head[24], colour = head[25];
  // Compression and filter method 0, no interlacing: the only ones the child writes.
  if (depth != 8 || (colour != 0 && colour != 2) || head.substr(26, 3) != "\0\0\0"sv) return other;
  using sablekit::pipeline::kMaxPixels, sablekit::pipeline::kMaxSide;
  if ((width > 0 && w != width) || w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
    return other;
  }
  const std::size_t channels = colour == 0 ? 1 : 3;
  // A filter byte a row; zlib's stored blocks and the chunks of at most 8 KiB the child writes cost
  // under 1/256 of that. Within the decoders' bound, all of this is far below 2^64.
  const std::size_t raw = static_cast<std::size_t>(h) * (1 + static_cast<std::size_t>(w) * channels);
  return {raw + raw / 256 + kPageAllowance,
          "for " + std::to_string(w) + " x " + std::to_string(h) + (channels == 1 ? " grey" : " RGB") + " pixels"};
}

base::Result<std::string> ReadAnswer(const ReadFn& read, const AnswerLimit& limit, const ItemFn& onItem) {
  Buffered in(read);
  // Wrapping keeps ErrTooLong as the cause, so callers can match it while the message says which
  // limit was hit.
  auto tooLong = [](const std::string& what) {
    return base::Fail(base::Error::WrapAs(ErrTooLong().Message() + ": " + what, ErrTooLong()));
  };
  std::size_t total = 0, items = 0;
  for (;;) {
    std::uint32_t n = 0;
    if (!in.Length(n)) return base::Fail(ErrStopped());
    if (n == 0) break;
    if (n > limit.itemBytes) {
      return tooLong("an item of " + std::to_string(n) + " bytes (at most " + std::to_string(limit.itemBytes) + ")");
    }
    // Subtracting from totalBytes instead of adding to total cannot overflow, because total never
    // exceeds totalBytes.
    if (n > limit.totalBytes - total) {
      return tooLong(std::to_string(total + n) + " bytes in all (at most " + std::to_string(limit.totalBytes) + ")");
    }
    if (items == limit.items) return tooLong("more than " + std::to_string(limit.items) + " items");
    std::string item;
    // Only claims above kPageAllowance need the header check, since every bound PageBoundOf
    // returns is at least kPageAllowance.
    if (limit.pageWidth != kNotPages && n > kPageAllowance) {
      // A page is no longer than its header allows: a claim past that is refused after the head.
      if (!in.Take(kPageHeadBytes, item)) return base::Fail(ErrStopped());
      const auto bound = PageBoundOf(item, limit.pageWidth);
      if (n > bound.bytes) {
        return tooLong("a page of " + std::to_string(n) + " bytes (at most " + std::to_string(bound.bytes) + " " +
                       bound.what + ")");
      }
    }
    total += n;
    ++items;
    // Within the request's bound the length may size the buffer: it then grows no further.
    item.reserve(n);
    // The head already taken is in item, so only the rest of the n bytes is read.
    if (!in.Take(n - item.size(), item)) return base::Fail(ErrStopped());
    if (auto r = onItem(std::move(item)); !r) return base::Fail(r.error());
  }
  std::uint32_t m = 0;
  // A message longer than kMaxMessageBytes is treated like a stopped renderer rather than read.
  if (!in.Length(m) || m > kMaxMessageBytes) return base::Fail(ErrStopped());
  std::string message;
  if (!in.Take(m, message)) return base::Fail(ErrStopped());
  return message;
}

}  // namespace quillpost::pdf
