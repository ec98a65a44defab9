#include "src/pdf/pdf.h"

#include <charconv>
#include <optional>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/protocol_internal.h"

namespace quillpost::pdf {

base::Result<void> RenderEach(const base::Context& ctx, const Helper& helper, std::string_view pdf, int maxPages,
                              int width, const PageFn& onPage) {
  if (pdf.empty()) return base::Fail("empty PDF");
  int index = 0;
  // Pages are decoded as they arrive, while the child renders the next one.
  auto message = RunChild(ctx, helper, RenderMode(maxPages, width), pdf, [&](std::string png) -> base::Result<void> {
    auto img = sablekit::pipeline::decodePNG(png);
    if (!img) return base::Fail(img.error());
    return onPage(index++, std::move(png), std::move(*img));
  });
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
  auto r = RenderEach(helper, pdf, maxPages, width, [&](int, std::string, Image page) -> base::Result<void> {
    out.pages.push_back(std::move(page));
    return {};
  });
  if (!r) out.error = r.error();
  return out;
}

base::Result<std::string> Text(const base::Context& ctx, const Helper& helper, std::string_view pdf) {
  std::string text;
  auto message = RunChild(ctx, helper, "text", pdf, [&](std::string item) -> base::Result<void> {
    // The child sends one item; more would only be a broken child trying to grow our memory.
    if (!text.empty()) return base::Fail(ErrStopped());
    text = std::move(item);
    return {};
  });
  if (!message) {
    if (message.error().Is(ErrStopped())) return base::Fail(base::Error::WrapAs("unreadable PDF", message.error()));
    return base::Fail(message.error());
  }
  if (!message->empty()) return base::Fail(std::move(*message));
  return text;
}

int PageCount(const base::Context& ctx, const Helper& helper, std::string_view pdf) {
  int count = 0;
  auto message = RunChild(ctx, helper, "pages", pdf, [&](std::string item) -> base::Result<void> {
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), count);
    if (ec != std::errc() || end != item.data() + item.size()) return base::Fail(ErrStopped());
    return {};
  });
  if (message && message->empty() && count > 0) return count;
  return LegacyPageCount(pdf);
}

base::Result<sablekit::pipeline::Gray> GrayImage(const base::Context& ctx, const Helper& helper,
                                                 std::string_view image) {
  std::optional<sablekit::pipeline::Gray> gray;
  auto message = RunChild(ctx, helper, kGrayMode, image, [&](std::string png) -> base::Result<void> {
    // One grey image is the whole answer; anything else is a broken child.
    if (gray) return base::Fail(ErrStopped());
    auto img = sablekit::pipeline::decodePNG(png);
    if (!img) return base::Fail(img.error());
    auto* g = std::get_if<sablekit::pipeline::Gray>(&*img);
    if (g == nullptr) return base::Fail(ErrStopped());
    gray = std::move(*g);
    return {};
  });
  if (!message) {
    if (message.error().Is(ErrStopped())) return base::Fail(base::Error::WrapAs("unreadable image", message.error()));
    return base::Fail(message.error());
  }
  if (!message->empty()) return base::Fail(std::move(*message));
  if (!gray) return base::Fail(base::Error::WrapAs("unreadable image", ErrStopped()));
  return std::move(*gray);
}

int LegacyPageCount(std::string_view pdf) {
  constexpr std::string_view kType = "/Type", kPage = "/Page";
  int count = 0;
  for (std::size_t at = pdf.find(kType); at != std::string_view::npos; at = pdf.find(kType, at + kType.size())) {
    std::size_t i = at + kType.size();
    while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\t' || pdf[i] == '\r' || pdf[i] == '\n' || pdf[i] == '\f')) {
      ++i;
    }
    if (pdf.substr(i, kPage.size()) == kPage && (i + kPage.size() >= pdf.size() || pdf[i + kPage.size()] != 's')) {
      ++count;
    }
  }
  return count;
}

}  // namespace quillpost::pdf
