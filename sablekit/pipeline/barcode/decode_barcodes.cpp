// The barcode cascade: the library, then thresholded retries, then the template readers, each
// only when the cheaper stages found nothing; and one extra Code 128 template pass when what was
// found is not what the organisation prints.
#include <algorithm>
#include <cctype>
#include <optional>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"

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

const TemplateStages& defaultTemplateStages() {
  // The template driver is not called until its reads are guarded against texts that were never
  // printed, and the Code 128 verification is not built yet: the template stage finds nothing and
  // the verification keeps the library's reads.
  static const TemplateStages stages{
      .decodeTemplatesRules = [](const Image&, const Formats&, milliseconds, milliseconds,
                                 const std::shared_ptr<const Rules>&) { return std::vector<Barcode>{}; },
      .verifyCode128 = [](const Image&, std::vector<Barcode> list) { return list; },
      .entered = nullptr,
  };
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

  if (list.empty()) {
    enter("retry");
    auto retried = decodeHarder(image, formats);
    if (!retried) return retried;
    list = std::move(*retried);
    tagStage(list, "retry");
  }

  if (list.empty()) {
    enter("template");
    list = stages.decodeTemplatesRules(image, formats, templateBudget(effort), upscaleBudget(effort), rules);
    tagStage(list, "template");
    return list;
  }

  const bool anyMatch =
      std::any_of(list.begin(), list.end(), [&](const Barcode& b) { return matchesRules(rules.get(), b.Text); });
  if (code128Missing(list, formats) || (rules != nullptr && !anyMatch)) {
    enter("extra");
    auto extra =
        stages.decodeTemplatesRules(image, {"Code128"}, templateBudget(effort) / 2, upscaleBudget(effort), rules);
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

}  // namespace sablekit::pipeline
