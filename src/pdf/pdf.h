// PDF pages as images, PDF text and page counts, and the barcodes of image files. The PDF library and the
// image decoders run native code on untrusted files, so every reading of a PDF, and every image
// file decoded for its barcodes, happens in a child process (a copy of the agent started in its
// render mode) with resource limits and a wall-clock time-out: a crash, hang or leak there ends
// only the child, and the memory a decoded image costs is the child's. The parent sees a framed
// answer on the child's standard output:
//
//   each page, in order     length L (uint32 little-endian, L > 0), then L bytes (a PNG image)
//   end of pages            length 0
//   outcome                 length M (uint32 little-endian), then M bytes of UTF-8: the error, or
//                           nothing (M = 0) when the work succeeded
//
// The child's mode comes from kHelperVariable: "<max pages>,<width>" renders pages; "text" sends
// the plain text and "pages" the page count (decimal), each as the one item before the end mark;
// "barcodes" reads an image file instead of a PDF and sends the barcode texts of its first image,
// one item each; its input starts with what to read (length, then JSON) before the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace quillpost::pdf {

namespace base = sablekit::base;
using sablekit::pipeline::Image;

// Its presence (not empty) in the environment makes the process a render child.
inline constexpr const char* kHelperVariable = "VTM_PDF_RENDER_HELPER";

// Protocol limits: a page of the answer, the outcome message, and the PDF the child reads (a
// longer file is cut at this length). Each request states the largest answer it takes (see
// protocol_internal.h); the parent refuses a longer one from its length alone.
inline constexpr std::uint32_t kMaxPageBytes = 512u << 20;
inline constexpr std::uint32_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxInputBytes = 256u << 20;
// Text extraction stops reading pages once the text is longer than this; the text sent is cut at
// kMaxTextAnswerBytes, room for the page that passed the limit.
inline constexpr std::size_t kMaxTextBytes = 1'600'000;
inline constexpr std::size_t kMaxTextAnswerBytes = 4u << 20;

// "PDF pages cannot be rendered on this platform". Render never returns it here (there is always
// a PDF engine); callers compare with it by identity.
const base::Error& ErrUnsupported();
// "PDF renderer stopped unexpectedly": the child ended early, was killed (limits, time-out) or
// sent a short or malformed answer.
const base::Error& ErrStopped();
// "PDF renderer sent more than the request takes": an item, or all items together, longer than the
// request's bound (or more items than it takes), refused before it was read.
const base::Error& ErrTooLong();
// "image too large to read barcodes": ImageBarcodes refused an image whose header claims more
// pixels than the query allows. The error's text is ImageTooLargeText of the size.
const base::Error& ErrImageTooLarge();
std::string ImageTooLargeText(std::int64_t width, std::int64_t height);

// Resource limits of the child, set before it executes anything. 0 leaves a limit as inherited.
struct Limits {
  // Bytes; room for the largest page the decoders take (80 million pixels) with its PNG and the
  // largest input. Not applied in AddressSanitizer builds, which reserve terabytes up front.
  std::uint64_t addressSpace = std::uint64_t{2} << 30;
  // CPU seconds for opening the document and each page: the budget is renewed after every page,
  // so a long document is not cut short, while one page that spins still ends the child.
  unsigned cpuSeconds = 120;
  unsigned openFiles = 64;
};

// How to start the child: the program (normally the agent's own executable) and its arguments.
// The child's environment is the parent's plus kHelperVariable.
struct Helper {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child is killed when it keeps the parent waiting this long for its next page (or the end
  // of its answer).
  base::Duration timeout = std::chrono::seconds(120);
  Limits limits;
  base::Clock* clock = nullptr;  // for the time-out; nullptr is the real clock
};

// Pages rendered before the error, if any; a page that cannot be rendered or encoded is an error
// (with the pages before it), never a silently shorter document.
struct Rendered {
  std::vector<Image> pages;
  std::optional<base::Error> error;
};

// Renders the first `maxPages` pages (all when 0 or less), each `width` pixels wide with its height
// in the page's proportions (0: the page's size at 72 dpi). Empty input gives "empty PDF"; a page
// that fails gives "page <n>: <cause>" with n counted from 1.
Rendered Render(const Helper& helper, std::string_view pdf, int maxPages, int width);

// One page as it arrives from the child: its index (from 0), the PNG the child sent (a caller that
// needs the page again later can keep these few bytes instead of the image) and the decoded image.
using PageFn = std::function<base::Result<void>(int index, std::string png, Image image)>;

// Render one page at a time: each page goes to onPage as soon as it is decoded and is not kept
// here, so a caller that keeps nothing holds one page whatever the document's length (the child
// renders ahead only as far as the pipe holds). An error of onPage stops the rendering, kills the
// child and is returned unchanged; a rendering error is returned after the pages before it were
// handed over. The time-out counts only the time spent waiting for the child, not the time spent
// in onPage: a slow reader of a long document is not the child's fault. The child is killed as
// soon as ctx ends, also in the middle of a page; the error is then ctx's.
base::Result<void> RenderEach(const base::Context& ctx, const Helper& helper, std::string_view pdf, int maxPages,
                              int width, const PageFn& onPage);
// RenderEach for a caller without a context of its own.
base::Result<void> RenderEach(const Helper& helper, std::string_view pdf, int maxPages, int width,
                              const PageFn& onPage);

// The plain text of the PDF, each readable page's text followed by "\n"; unreadable pages are
// skipped and reading stops once the text is over kMaxTextBytes. A file the library cannot open
// gives its error; a child that dies gives "unreadable PDF". The child is killed as soon as ctx
// ends; the error is then ctx's.
base::Result<std::string> Text(const base::Context& ctx, const Helper& helper, std::string_view pdf);

// The library's page count; when the library cannot give a positive count (also when ctx ends
// first, which kills the child), LegacyPageCount.
int PageCount(const base::Context& ctx, const Helper& helper, std::string_view pdf);

// What barcodes are read as: the symbologies, in order, and the organisation's rules (the
// expressions and store codes that make them, as sablekit::pipeline::NewRules takes them).
struct BarcodeQuery {
  std::vector<std::string> formats;
  std::vector<std::string> expressions;
  std::vector<std::string> storeCodes;
  // An image whose header claims more pixels is refused before any pixel is decoded; 0: only the
  // decoders' own limits.
  std::int64_t maxPixels = 0;
};

// The barcode texts of the first image of an image file (PNG, JPEG, TIFF or BMP), read with the
// standard effort and no width limit, in the order the reader gives them. Decoding and reading
// both happen in the child: a file of a few kilobytes can hold an image of many million pixels,
// which costs this process nothing but the texts. The file goes to the child as it is read (at
// most kMaxInputBytes of it), never whole in memory here. The decoders' errors come back as they
// are ("png: ...", "image: unknown format"); an image over the query's pixel bound gives
// ErrImageTooLarge; a file that cannot be opened gives its error; a child that dies gives
// "unreadable image"; one that answers more than a page's barcodes gives ErrTooLong. The child is
// killed as soon as ctx ends; the error is then ctx's.
base::Result<std::vector<std::string>> ImageBarcodes(const base::Context& ctx, const Helper& helper,
                                                     const std::filesystem::path& file, const BarcodeQuery& query);

// The size of an image as its decoder reads it from the header, before any pixel: the same
// libraries with the same limits (JPEG, PNG, TIFF) and the same rules (BMP). None when the decoder
// could not read it (it then fails with its own error). The render child applies the query's
// pixel bound to it.
struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // TIFF: the bytes of one strip or tile as the decoder allocates it, whole, before reading it
  // (0 for the other formats), and the tile's size (0 for strips).
  std::uint64_t pieceBytes = 0;
  std::int64_t tileWidth = 0;
  std::int64_t tileHeight = 0;
};
std::optional<PixelSize> DecoderHeaderSize(std::string_view image);

// Why an image's pieces are far larger than the image its header states (a decoded strip or tile
// over twice the decoder's own 4 bytes a pixel, beyond kPieceAllowance), so that decoding it would
// cost far more than its size; none when they are not. The render child refuses such an image
// before it decodes anything.
inline constexpr std::uint64_t kPieceAllowance = 16u << 20;
std::optional<std::string> OversizedPieces(const PixelSize& size);

// The raw count of page objects: each "/Type" followed (after white space) by "/Page" but not
// "/Pages". Runs in this process: it only scans bytes.
int LegacyPageCount(std::string_view pdf);

// The child side. `mode` is kHelperVariable's value; the PDF (or image) is read from `in` (at most
// kMaxInputBytes) and the answer written to `out`. Returns the process's exit code: 2 for a bad
// mode or unreadable input, otherwise 0 (also when the work failed: the outcome says so).
int RunHelper(std::string_view mode, int in, int out);

// RunHelper on standard input and output when kHelperVariable is set and not empty; nullopt when
// the process is not a render child.
std::optional<int> HelperMain();

}  // namespace quillpost::pdf
