/*
 * Parent-side entry points that hand a PDF, or an image file, to a child process through RunChild
 * and turn the child's items and final message into results. Each function passes RunChild a mode
 * and an answer limit, gathers the items in a callback, and treats a non-empty final message as
 * the error. Render wraps RenderEach, which decodes each PNG as it arrives. Text and PageCount
 * each take the single item. ImageBarcodes streams a length-prefixed JSON query followed by the
 * file. LegacyPageCount only scans bytes in this process and is PageCount's fallback.
 */
#include "src/pdf/pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "sablekit/base/json.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/protocol_internal.h"

namespace quillpost::pdf {

base::Result<void> RenderEach(const base::Context& ctx, const Helper& helper, std::string_view pdf, int maxPages,
                              int width, const PageFn& onPage) {
  // Checked here, so empty input gives "empty PDF" without starting a child.
  if (pdf.empty()) return base::Fail("empty PDF");
  // Captured by reference and advanced only after a page decodes, so onPage sees 0, 1, 2… with no
  // gaps.
  int index = 0;
  // Pages are decoded as they arrive, while the child renders the next one.
  auto message = RunChild(ctx, helper, RenderMode(maxPages, width), pdf, RenderAnswer(width), [&](std::string png) -> base::Result<void> {
    auto img = sablekit::pipeline::decodePNG(png);
    if (!img) return base::Fail(img.error());
    return onPage(index++, std::move(png), std::move(*img));
  });
  // A failed result is the transport's error (stopped child, too-long answer, ended ctx). A
  // non-empty message is the child's own outcome, such as "page 3: page too large to render".
  if (!message) return base::Fail(message.error());
  if (!message->empty()) return base::Fail(std::move(*message));
  return {};
}

base::Result<void> RenderEach(const Helper& helper, std::string_view pdf, int maxPages, int width,
                              const PageFn& onPage) {
  return RenderEach(base::Context::Background(), helper, pdf, maxPages, width, onPage);
}

Rendered Render(const Helper& helper, std::string_view pdf, int maxPages, int width) {
  Rendered out;
  // Keeps only the decoded images; on error, the pages handed over before it stay in out.pages.
  auto r = RenderEach(helper, pdf, maxPages, width, [&](int, std::string, Image page) -> base::Result<void> {
    out.pages.push_back(std::move(page));
    return {};
  });
  if (!r) out.error = r.error();
  return out;
}

base::Result<std::string> Text(const base::Context& ctx, const Helper& helper, std::string_view pdf) {
  std::string text;
  // kTextAnswer admits one item, so a second is refused as too long rather than overwriting text.
  auto message = RunChild(ctx, helper, "text", pdf, kTextAnswer, [&](std::string item) -> base::Result<void> {
    text = std::move(item);
    return {};
  });
  if (!message) {
    // A stopped child is wrapped as "unreadable PDF" while still matching ErrStopped. Other
    // errors, such as ctx's end, pass through unchanged.
    if (message.error().Is(ErrStopped())) return base::Fail(base::Error::WrapAs("unreadable PDF", message.error()));
    return base::Fail(message.error());
  }
  if (!message->empty()) return base::Fail(std::move(*message));
  return text;
}

int PageCount(const base::Context& ctx, const Helper& helper, std::string_view pdf) {
  int count = 0;
  auto message = RunChild(ctx, helper, "pages", pdf, kPagesAnswer, [&](std::string item) -> base::Result<void> {
    // The whole item must be decimal: "12" parses, while "12a" or "" returns ErrStopped and
    // discards the answer.
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), count);
    if (ec != std::errc() || end != item.data() + item.size()) return base::Fail(ErrStopped());
    return {};
  });
  // A failed child, a message or a count of 0 all fall back on the byte scan, so even a crashing
  // child yields a count.
  if (message && message->empty() && count > 0) return count;
  return LegacyPageCount(pdf);
}

base::Result<std::vector<std::string>> ImageBarcodes(const base::Context& ctx, const Helper& helper,
                                                     const std::filesystem::path& file, const BarcodeQuery& query) {
  // Compact JSON; invalid UTF-8 in the strings is replaced instead of throwing.
  const std::string header = base::Json{{"formats", query.formats},
                                        {"expressions", query.expressions},
                                        {"storeCodes", query.storeCodes},
                                        {"maxPixels", query.maxPixels}}
                                 .dump(-1, ' ', false, base::Json::error_handler_t::replace);
  // Checked before the file is opened or a child started.
  if (header.size() > kMaxQueryBytes) return base::Fail("barcode rules too long to hand to the reader");
  const int src = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return base::Fail(base::Error::FromErrno(errno, "open", file.string()));
  struct Closer {
    int fd;
    // Closes the source descriptor on every return path, after RunChild has finished with it.
    ~Closer() { ::close(fd); }
  } closer{src};
  // The file goes to the child a piece at a time: only the child ever holds it whole.
  auto input = [&](int fd) -> base::Result<void> {
    const auto n = static_cast<std::uint32_t>(header.size());
    // Little-endian length: a 300-byte header is sent as 0x2C 0x01 0x00 0x00.
    const char length[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                            static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    if (auto r = WriteAll(fd, std::string_view(length, 4)); !r) return r;
    if (auto r = WriteAll(fd, header); !r) return r;
    std::string buf(64 * 1024, '\0');
    // At most kMaxInputBytes are sent; the rest of a longer file is never read.
    for (std::size_t total = 0; total < kMaxInputBytes;) {
      ssize_t got = ::read(src, buf.data(), std::min(buf.size(), kMaxInputBytes - total));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Fail(base::Error::FromErrno(errno, "read", file.string()));
      if (got == 0) break;
      if (auto r = WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(got))); !r) return r;
      total += static_cast<std::size_t>(got);
    }
    return {};
  };
  std::vector<std::string> texts;
  // A page carries a few short texts: the answer's limit bounds them, a text without its mark is
  // a broken child.
  auto message = RunChild(ctx, helper, kBarcodesMode, input, kBarcodesAnswer, [&](std::string item) -> base::Result<void> {
    // Judged where it is kept: GCC 12 takes the moved-in argument's bytes for uninitialised.
    std::string& text = texts.emplace_back(std::move(item));
    // An item without the mark fails the whole answer. erase drops the one leading byte, leaving
    // the text.
    if (!text.starts_with(kBarcodeMark)) return base::Fail(ErrStopped());
    text.erase(0, 1);
    return {};
  });
  if (!message) {
    if (message.error().Is(ErrStopped())) return base::Fail(base::Error::WrapAs("unreadable image", message.error()));
    return base::Fail(message.error());
  }
  // The child's too-large outcome, built by ImageTooLargeText, becomes ErrImageTooLarge carrying
  // the child's wording.
  if (message->starts_with(kTooLargePrefix)) return base::Fail(base::Error::WrapAs(*message, ErrImageTooLarge()));
  if (!message->empty()) return base::Fail(std::move(*message));
  return texts;
}

const base::Error& ErrImageTooLarge() {
  // A function-local static, so every call returns the same object.
  static const base::Error e("image too large to read barcodes");
  return e;
}

std::string ImageTooLargeText(std::int64_t width, std::int64_t height) {
  // For 8000 and 8000 this gives the prefix followed by "8000 x 8000 pixels".
  return std::string(kTooLargePrefix) + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

int LegacyPageCount(std::string_view pdf) {
  constexpr std::string_view kType = "/Type", kPage = "/Page";
  int count = 0;
  // Searching resumes past each "/Type", so every occurrence is examined once.
  for (std::size_t at = pdf.find(kType); at != std::string_view::npos; at = pdf.find(kType, at + kType.size())) {
    std::size_t i = at + kType.size();
    while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\t' || pdf[i] == '\r' || pdf[i] == '\n' || pdf[i] == '\f')) {
      ++i;
    }
    // Only a following 's' excludes a match: "/Type /Pagex" counts, as does "/Page" at the end of
    // input. "/Type /Pages /Type /Page " gives 1.
    if (pdf.substr(i, kPage.size()) == kPage && (i + kPage.size() >= pdf.size() || pdf[i + kPage.size()] != 's')) {
      ++count;
    }
  }
  return count;
}

}  // namespace quillpost::pdf
