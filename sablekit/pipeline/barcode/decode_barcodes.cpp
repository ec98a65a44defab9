// The barcode cascade: the library, then thresholded retries, then the template readers, each
// only when the cheaper stages found nothing; and one extra Code 128 template pass when what was
// found is not what the organisation prints.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/barcode/template_driver.h"
#include "sablekit/pipeline/barcode/verify.h"

namespace sablekit::pipeline {

using std::chrono::milliseconds;

std::string_view EffortString(Effort e) {
  switch (e) {
    case Effort::Fast:
      return "fast";
    case Effort::Thorough:
      return "thorough";
    default:
      return "standard";
  }
}

Effort ParseEffort(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string word(text);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "fast") return Effort::Fast;
  if (word == "thorough") return Effort::Thorough;
  return Effort::Standard;
}

milliseconds templateBudget(Effort e) {
  switch (e) {
    case Effort::Fast:
      return milliseconds(250);
    case Effort::Thorough:
      return milliseconds(1000);
    default:
      return milliseconds(500);
  }
}

milliseconds upscaleBudget(Effort e) {
  switch (e) {
    case Effort::Fast:
      return milliseconds(0);
    case Effort::Thorough:
      return milliseconds(300);
    default:
      return milliseconds(150);
  }
}

bool wanted(const Formats& formats, std::string_view kind) {
  return std::find(formats.begin(), formats.end(), kind) != formats.end();
}

void tagStage(std::vector<Barcode>& list, std::string_view stage) {
  for (auto& b : list) b.Stage = stage;
}

bool hasBarcode(const std::vector<Barcode>& list, const Barcode& b) {
  return std::any_of(list.begin(), list.end(), [&](const Barcode& o) { return o.Type == b.Type && o.Text == b.Text; });
}

bool isVIN(std::string_view text) {
  if (text.size() != 17) return false;
  static constexpr int kWeights[17] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'H') return c - 'A' + 1;
    if (c >= 'J' && c <= 'N') return c - 'J' + 1;
    if (c == 'P') return 7;
    if (c == 'R') return 9;
    if (c >= 'S' && c <= 'Z') return c - 'S' + 2;
    return -1;  // I, O, Q, lower case, punctuation
  };
  int sum = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return false;
    sum += v * kWeights[i];
  }
  int check = sum % 11;
  return text[8] == (check == 10 ? 'X' : static_cast<char>('0' + check));
}

bool code128Missing(const std::vector<Barcode>& list, const Formats& formats) {
  if (!wanted(formats, "Code128") || list.empty()) return false;
  return std::none_of(list.begin(), list.end(), [](const Barcode& b) { return b.Type == "Code128" && !isVIN(b.Text); });
}

namespace {

// Where a template read would claim a symbol already read: the earlier stages' reads, and
// symbols of kinds nobody asked for, which the library is asked about only once a template read
// is about to be kept, and then only around that read (a whole page would cost more than the
// template stage's budget).
class takenAreas {
 public:
  takenAreas(const Image& image, const Formats& formats, const std::vector<Barcode>& found)
      : image_(image), formats_(formats) {
    for (const Barcode& b : found) {
      if (!b.box.Empty()) earlier_.push_back(b.box);
    }
  }

  AreaHolds holds(const Rect& r) {
    if (anyHolds(earlier_, r)) return AreaHolds::earlierRead;
    if (!anyHolds(others_, r)) lookAround(r);
    return anyHolds(others_, r) ? AreaHolds::otherSymbol : AreaHolds::nothing;
  }

 private:
  // The library's read of the other kinds over the area and as much again on every side, enough
  // to hold a whole symbol whose part the template read covers. A library failure leaves only
  // the earlier reads to go by; the template read is then judged by its own checks.
  void lookAround(const Rect& r) {
    const Rect& page = Bounds(image_);
    const int pad = std::max(r.Width(), r.Height());
    const Rect around{std::max(r.x0 - pad, page.x0), std::max(r.y0 - pad, page.y0), std::min(r.x1 + pad, page.x1),
                      std::min(r.y1 + pad, page.y1)};
    if (around.Empty()) return;
    auto boxes = otherSymbolBoxes(Image(grayCrop(image_, around)), formats_);
    if (!boxes) return;
    for (const Rect& b : *boxes) {
      others_.push_back(Rect{b.x0 + around.x0, b.y0 + around.y0, b.x1 + around.x0, b.y1 + around.y0});
    }
  }

  static bool anyHolds(const std::vector<Rect>& boxes, const Rect& r) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const Rect& b) { return sameArea(b, r); });
  }

  // A library box may be one row of a linear symbol: it is widened by an eighth of its longer
  // side (at least 8 px) before the centres are compared.
  static bool sameArea(const Rect& box, const Rect& r) {
    const int pad = std::max(8, std::max(box.Width(), box.Height()) / 8);
    const Rect grown{box.x0 - pad, box.y0 - pad, box.x1 + pad, box.y1 + pad};
    auto inside = [](const Rect& a, int x, int y) { return x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1; };
    return inside(grown, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2) ||
           inside(r, (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2);
  }

  const Image& image_;
  const Formats& formats_;
  std::vector<Rect> earlier_;
  std::vector<Rect> others_;
};

// The retry stage's boxes are on its grey copy, which may be doubled: back to the image's scale.
std::vector<Barcode> onImageScale(std::vector<Barcode> list, const Image& image, bool fromRetry) {
  if (!fromRetry) return list;
  const Rect& b = Bounds(image);
  const auto pixels = static_cast<std::int64_t>(b.Width()) * b.Height();
  if (b.Width() >= kDoubleBelowWidth || pixels > kMaxDoublingPixels) return list;
  for (Barcode& r : list) r.box = Rect{r.box.x0 / 2, r.box.y0 / 2, (r.box.x1 + 1) / 2, (r.box.y1 + 1) / 2};
  return list;
}

}  // namespace

TemplateStages templateStagesOn(const base::Clock& clock, Code128LineReader reader) {
  const base::Clock* c = &clock;
  return TemplateStages{
      .decodeTemplatesRules =
          [c, reader](const Image& image, const Formats& formats, milliseconds budget, milliseconds upscale,
                      const std::shared_ptr<const Rules>& rules, const std::vector<Barcode>& found) {
            takenAreas taken(image, formats, found);
            TemplateDriverEnv env;
            env.clock = c;
            env.upscaleRetry = [c, &reader](const Gray& full, const Gray& transposed,
                                            std::span<const templateCand> cands, milliseconds within) {
              return upscaleRetry(full, transposed, cands, within, *c, reader);
            };
            env.taken = [&taken](const Rect& r) { return taken.holds(r); };
            return decodeTemplatesRules(env, image, formats, budget, upscale, rules.get());
          },
      .barsOnPage = barsOnPage,
      .verifyCode128 = [c](const Image& image,
                           std::vector<Barcode> list) { return verifyCode128(image, std::move(list), *c); },
      .entered = nullptr,
  };
}

const TemplateStages& defaultTemplateStages() {
  static const TemplateStages stages = templateStagesOn(base::RealClock());
  return stages;
}

base::Result<std::vector<Barcode>> decodeBarcodesWith(const TemplateStages& stages, const Image& input,
                                                      const Formats& formats, int maxWidth, Effort effort,
                                                      std::shared_ptr<const Rules> rules) {
  if (formats.empty()) return std::vector<Barcode>{};
  auto enter = [&](std::string_view stage) {
    if (stages.entered) stages.entered(stage);
  };

  std::optional<Image> narrowed;
  if (maxWidth > 0 && Bounds(input).Width() > maxWidth) narrowed.emplace(resizeWidth(input, maxWidth));
  const Image& image = narrowed ? *narrowed : input;

  enter("zxing");
  auto read = decode(image, formats);
  if (!read) return read;
  std::vector<Barcode> list = stages.verifyCode128(image, std::move(*read));
  tagStage(list, "zxing");
  bool fromRetry = false;

  // On a page where nothing looks like bars the linear kinds have nothing left to find: the
  // retry looks only for QR Codes, and the template readers are not run.
  const bool linear = wanted(formats, "Code128") || wanted(formats, "Code39") || wanted(formats, "Code39X");
  const bool noBars = list.empty() && linear && stages.barsOnPage && !stages.barsOnPage(image);
  if (list.empty() && !(noBars && !wanted(formats, "QR"))) {
    fromRetry = true;
    enter("retry");
    auto retried = decodeHarder(image, noBars ? Formats{"QR"} : formats);
    if (!retried) return retried;
    list = std::move(*retried);
    tagStage(list, "retry");
  }

  if (list.empty()) {
    if (noBars) return list;
    enter("template");
    list = stages.decodeTemplatesRules(image, formats, templateBudget(effort), upscaleBudget(effort), rules, {});
    tagStage(list, "template");
    return list;
  }

  const bool anyMatch =
      std::any_of(list.begin(), list.end(), [&](const Barcode& b) { return matchesRules(rules.get(), b.Text); });
  if (code128Missing(list, formats) || (rules != nullptr && !anyMatch)) {
    enter("extra");
    // Extra reads only where nothing was read: a template text in the area of a library read
    // either repeats it or contradicts it.
    auto extra = stages.decodeTemplatesRules(image, {"Code128"}, templateBudget(effort) / 2, upscaleBudget(effort),
                                             rules, onImageScale(list, image, fromRetry));
    tagStage(extra, "template");
    for (auto& b : extra) {
      if (!hasBarcode(list, b)) list.push_back(std::move(b));
    }
  }
  return list;
}

base::Result<std::vector<Barcode>> DecodeBarcodesRules(const Image& image, const std::vector<std::string>& formats,
                                                       int maxWidth, Effort effort,
                                                       std::shared_ptr<const Rules> rules) {
  return decodeBarcodesWith(defaultTemplateStages(), image, formats, maxWidth, effort, std::move(rules));
}

base::Result<std::vector<Barcode>> DecodeBarcodesRules(const Image& image, const std::vector<std::string>& formats,
                                                       int maxWidth, Effort effort, std::shared_ptr<const Rules> rules,
                                                       const base::Clock& clock) {
  return decodeBarcodesWith(templateStagesOn(clock), image, formats, maxWidth, effort, std::move(rules));
}

}  // namespace sablekit::pipeline
