// Code 128 verification of thin library reads and the upscaled retry of the template stage.
#include "sablekit/pipeline/barcode/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/template/deadline.h"
#include "sablekit/pipeline/barcode/template/reader_common.h"

namespace sablekit::pipeline {

using std::chrono::milliseconds;

namespace {

constexpr int kVerifyMarginX = 30;
constexpr int kVerifyMarginY = 20;
constexpr int kVerifyMinWidth = 40;
constexpr int kVerifyMinHeight = 8;
constexpr milliseconds kVerifyBudget{50};
constexpr int kUpscaleMinWidth = 40;
constexpr int kUpscaleMinHeight = 4;
constexpr std::int64_t kMaxEnlargedPixels = 2'000'000;

Rect clipTo(Rect r, const Rect& bounds) {
  r.x0 = std::max(r.x0, bounds.x0);
  r.y0 = std::max(r.y0, bounds.y0);
  r.x1 = std::min(r.x1, bounds.x1);
  r.y1 = std::min(r.y1, bounds.y1);
  if (r.x1 < r.x0) r.x1 = r.x0;
  if (r.y1 < r.y0) r.y1 = r.y0;
  return r;
}

// The rectangle of g (origin (0,0)), transposed when asked.
Gray cut(const Gray& g, const Rect& r, bool transpose) {
  const int w = r.Width(), h = r.Height();
  Gray out = transpose ? NewGray(h, w) : NewGray(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = g.Row(g.rect.y0 + r.y0 + y) + r.x0;
    if (!transpose) {
      std::copy_n(src, w, out.Row(y));
    } else {
      for (int x = 0; x < w; ++x) out.Row(x)[y] = src[x];
    }
  }
  return out;
}

}  // namespace

Gray grayCrop(const Image& image, const Rect& area) {
  const Rect& b = Bounds(image);
  Gray out = NewGray(area.Width(), area.Height());
  if (const auto* g = std::get_if<Gray>(&image)) {
    for (int y = area.y0; y < area.y1; ++y) {
      std::copy_n(g->Row(y) + (area.x0 - b.x0), area.Width(), out.Row(y - area.y0));
    }
    return out;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(b.Width()) * 4);
  for (int y = area.y0; y < area.y1; ++y) {
    RowToRGBA(image, y, row.data());
    std::uint8_t* q = out.Row(y - area.y0);
    for (int x = area.x0; x < area.x1; ++x) {
      const std::uint8_t* p = row.data() + static_cast<std::size_t>(x - b.x0) * 4;
      const std::uint32_t r16 = p[0] * 257u, g16 = p[1] * 257u, b16 = p[2] * 257u;
      q[x - area.x0] = static_cast<std::uint8_t>((19595u * r16 + 38470u * g16 + 7471u * b16 + (1u << 15)) >> 24);
    }
  }
  return out;
}

bool printableLatin1(std::string_view utf8) {
  int characters = 0;
  for (std::size_t i = 0; i < utf8.size(); ++characters) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c <= 0x7E) {
      ++i;
      continue;
    }
    // Two-byte UTF-8 of U+00A0..U+00FF: 0xC2 0xA0..0xBF or 0xC3 0x80..0xBF.
    if (i + 1 >= utf8.size()) return false;
    const auto d = static_cast<unsigned char>(utf8[i + 1]);
    if (!((c == 0xC2 && d >= 0xA0 && d <= 0xBF) || (c == 0xC3 && d >= 0x80 && d <= 0xBF))) return false;
    i += 2;
  }
  return characters >= 4;
}

double moduleEstimate(const Barcode& b) {
  const double longer = std::max(b.box.Width(), b.box.Height());
  return longer / (11.0 * static_cast<double>(b.Text.size()) + 35);
}

bool sameShape(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto printableByte = [](char c) { return c >= 0x20 && c <= 0x7E; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!printableByte(a[i]) || !printableByte(b[i]) || digit(a[i]) != digit(b[i])) return false;
  }
  return true;
}

std::optional<std::string> templateReadsAt(const Image& image, Rect box, const base::Clock& clock) {
  const Rect area =
      clipTo(Rect{box.x0 - kVerifyMarginX, box.y0 - kVerifyMarginY, box.x1 + kVerifyMarginX, box.y1 + kVerifyMarginY},
             Bounds(image));
  if (area.Width() < kVerifyMinWidth || area.Height() < kVerifyMinHeight) return std::nullopt;
  TemplateDriverEnv env;
  env.clock = &clock;
  const auto list =
      decodeTemplatesRules(env, Image(grayCrop(image, area)), {"Code128"}, kVerifyBudget, milliseconds(0), nullptr);
  if (list.size() != 1) return std::nullopt;
  return list.front().Text;
}

std::vector<Barcode> verifyCode128(const Image& image, std::vector<Barcode> list, const base::Clock& clock) {
  std::vector<Barcode> out;
  for (Barcode& b : list) {
    if (b.Type == "Code128" && !b.box.Empty() && moduleEstimate(b) < kThinModule) {
      auto text = templateReadsAt(image, b.box, clock);
      if (text && *text != b.Text && sameShape(b.Text, *text)) b.Text = std::move(*text);
    }
    if (!hasBarcode(out, b)) out.push_back(std::move(b));
  }
  return out;
}

Gray enlargeBilinear(const Gray& g, int width, int height) {
  const int w = g.rect.Width(), h = g.rect.Height();
  Gray out = NewGray(width, height);
  if (w <= 0 || h <= 0) return out;
  const double sx = static_cast<double>(w) / width, sy = static_cast<double>(h) / height;
  std::vector<int> x0(width), x1(width);
  std::vector<int> fx(width);  // weight of x1 in 1/256
  for (int x = 0; x < width; ++x) {
    const double s = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(w - 1));
    x0[x] = static_cast<int>(s);
    x1[x] = std::min(x0[x] + 1, w - 1);
    fx[x] = static_cast<int>(std::lround((s - x0[x]) * 256));
  }
  for (int y = 0; y < height; ++y) {
    const double s = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(h - 1));
    const int y0 = static_cast<int>(s);
    const int y1 = std::min(y0 + 1, h - 1);
    const int fy = static_cast<int>(std::lround((s - y0) * 256));
    const std::uint8_t* a = g.Row(g.rect.y0 + y0);
    const std::uint8_t* c = g.Row(g.rect.y0 + y1);
    std::uint8_t* q = out.Row(y);
    for (int x = 0; x < width; ++x) {
      const int top = a[x0[x]] * (256 - fx[x]) + a[x1[x]] * fx[x];
      const int bottom = c[x0[x]] * (256 - fx[x]) + c[x1[x]] * fx[x];
      q[x] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
    }
  }
  return out;
}

std::vector<Barcode> upscaleRetry(const Gray& full, const Gray& transposed, std::span<const templateCand> cands,
                                  milliseconds budget, const base::Clock& clock, const Code128LineReader& reader) {
  if (!reader) return {};
  const Deadline deadline = Deadline::After(clock, budget);
  const int fw = full.rect.Width(), fh = full.rect.Height();
  for (const templateCand& c : cands) {
    if (c.g == nullptr || c.g->rect.Width() <= 0) continue;
    const bool onT = c.g == &transposed;
    const double f = static_cast<double>(onT ? fh : fw) / c.g->rect.Width();
    const int X0 = static_cast<int>(c.r.x0 * f), X1 = static_cast<int>(c.r.x1 * f);
    const int Y0 = static_cast<int>(c.r.y0 * f), Y1 = static_cast<int>(c.r.y1 * f);
    const int px = (X1 - X0) / 8, py = (Y1 - Y0) / 2;
    Rect r{X0 - px - 8, Y0 - py - 8, X1 + px + 8, Y1 + py + 8};
    if (onT) r = Rect{r.y0, r.x0, r.y1, r.x1};
    r = clipTo(r, Rect{0, 0, fw, fh});
    if (r.Width() < kUpscaleMinWidth || r.Height() < kUpscaleMinHeight) continue;

    const int cw = onT ? r.Height() : r.Width();
    const int ch = onT ? r.Width() : r.Height();
    std::optional<Gray> crop;
    for (int s : {2, 3}) {
      const std::int64_t ew = static_cast<std::int64_t>(cw) * s, eh = static_cast<std::int64_t>(ch) * s;
      if (ew * eh > kMaxEnlargedPixels || deadline.Passed()) continue;
      if (!crop) crop = cut(full, r, onT);
      auto line = reader(enlargeBilinear(*crop, static_cast<int>(ew), static_cast<int>(eh)));
      if (!line || !printableLatin1(line->text)) continue;
      Barcode b{.Type = "Code128", .Text = std::move(line->text), .Angle = templateAngle(onT, line->reversed)};
      b.box = r;
      return {b};
    }
  }
  return {};
}

}  // namespace sablekit::pipeline
