// The child protocol's pieces shared by the parent, the child and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/context.h"
#include "src/pdf/pdf.h"

namespace quillpost::pdf {

// What the child is asked to do, from kHelperVariable's value.
struct Request {
  enum class Kind { kRender, kText, kPages, kBarcodes };
  Kind kind = Kind::kRender;
  int maxPages = 0;  // 0 or less: all pages
  int width = 0;     // 0: the page's size at 72 dpi
};

// The widest page the child renders: the decoders' longest side.
inline constexpr int kMaxWidth = 65'500;

// The mode that reads the barcodes of an image file.
inline constexpr const char* kBarcodesMode = "barcodes";
// Leads each barcode text of that mode's answer.
inline constexpr char kBarcodeMark = 'B';
// The most barcode text (all texts together, each with its mark) and the most texts the parent
// takes from one image; the child sends no more.
inline constexpr std::size_t kMaxBarcodeBytes = 1u << 20;
inline constexpr std::size_t kMaxBarcodes = 1024;
// How that mode's outcome starts when the image is over the query's pixel bound (the rest is
// ImageTooLargeText's).
inline constexpr std::string_view kTooLargePrefix = "Image too large to read barcodes: ";
// The longest query that may come before the image in that mode's input.
inline constexpr std::uint32_t kMaxQueryBytes = 4u << 20;

// "<max pages>,<width>" (two decimal integers, nothing else; width 0 to kMaxWidth), "text",
// "pages" or kBarcodesMode; nullopt for anything else.
std::optional<Request> ParseRequest(std::string_view mode);
std::string RenderMode(int maxPages, int width);

// The largest answer a request takes: the reader refuses more from the lengths alone, before it
// reads or keeps any of it, so the parent's memory is bounded by these whatever the child sends.
inline constexpr int kNotPages = -1;
struct AnswerLimit {
  std::size_t itemBytes;   // one item
  std::size_t totalBytes;  // all items together
  std::size_t items;       // how many items
  // Render answers: the width of the pages asked for (0: the page's own). A page longer than
  // kPageAllowance is then bounded by its header too, read before the rest (PageBound).
  int pageWidth = kNotPages;
};
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// Pages: each is handed on (and may be dropped) before the next is read.
constexpr AnswerLimit RenderAnswer(int width) { return {kMaxPageBytes, kUnbounded, kUnbounded, width}; }
inline constexpr AnswerLimit kTextAnswer{kMaxTextAnswerBytes, kMaxTextAnswerBytes, 1};
inline constexpr AnswerLimit kPagesAnswer{16, 16, 1};
inline constexpr AnswerLimit kBarcodesAnswer{kMaxBarcodeBytes, kMaxBarcodeBytes, kMaxBarcodes};

// A page of a render answer is a PNG as the child writes it: 8-bit grey or RGB, not interlaced,
// of the width asked for. Its first kPageHeadBytes (the signature and the header chunk up to its
// checksum) state its size, and so how long it can be: its rows stored unfiltered and
// uncompressed, with the chunks' and zlib's framing, within the allowance. A page whose head
// states no such image may be no longer than the allowance (the decoder then says what is wrong).
inline constexpr std::size_t kPageHeadBytes = 29;
inline constexpr std::size_t kPageAllowance = 64u << 10;
struct PageBound {
  std::size_t bytes;
  std::string what;  // what bounds it, for the error: "for 2000 x 2829 grey pixels"
};
PageBound PageBoundOf(std::string_view head, int width);

// Reads up to n bytes into buf: the count, 0 at the end of the stream, negative on an error.
using ReadFn = std::function<long(char* buf, std::size_t n)>;
// Takes one item of the answer; an error stops the reading and is returned unchanged.
using ItemFn = std::function<base::Result<void>(std::string item)>;

// Reads one answer, calling onItem for each item in order. Returns the outcome message ("" when
// the child succeeded) or ErrStopped, ErrTooLong or onItem's error. An item longer than the
// limit, or one that would pass its total or count, is refused by its length before any of its
// bytes is read (a page over the allowance, after its head); only a length within the limit sizes
// the item's buffer.
base::Result<std::string> ReadAnswer(const ReadFn& read, const AnswerLimit& limit, const ItemFn& onItem);

// Starts the helper in `mode` with `input` as its standard input and reads its answer, within
// `limit` (the child is killed as soon as it sends more); the child
// is killed and reaped before this returns, whatever happened, and at once when ctx ends (the
// result is then ctx's error). The helper's time-out bounds each wait for the next item, not the
// time onItem works.
base::Result<std::string> RunChild(const base::Context& ctx, const Helper& helper, const std::string& mode,
                                   std::string_view input, const AnswerLimit& limit, const ItemFn& onItem);
// Writes the child's input into the descriptor (a memory file, read by the child from its start).
using InputFn = std::function<base::Result<void>(int fd)>;
// RunChild with an input written by `input`, which need not be in memory at once.
base::Result<std::string> RunChild(const base::Context& ctx, const Helper& helper, const std::string& mode,
                                   const InputFn& input, const AnswerLimit& limit, const ItemFn& onItem);
// Writes all of data to fd.
base::Result<void> WriteAll(int fd, std::string_view data);

}  // namespace quillpost::pdf
