// The template stage on whole pages, where the time of a barcode-free page goes:
//
//   TemplateOnlyPage    Process of a 300-dpi page (JPEG, quality 90) whose only symbol is a
//                       blurred, noisy Code 128 label at 1.3 px per module that the library and
//                       its thresholded retries miss; the template stage reads it. bench/run
//                       prints its median as template_only_page_ms.
//   StageTemplate/D     the template driver alone (regions, profiles, readers, upscaled retry)
//                       on the barcode-free page at D dpi, with the standard budgets; at 300 dpi
//                       its median is template_stage_text_page_ms.
//   StageVerifyThin     the Code 128 verification of one thin library read.
//   ExtraPassPage       Process of a 300-dpi page (JPEG, quality 90) with one clean Code 128
//                       label, under a rule its text does not match: the library reads the label
//                       and the extra Code 128 pass then searches the page again for a text that
//                       would match. bench/run prints its median as template_extra_pass_page_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/barcode/template_driver.h"
#include "sablekit/pipeline/barcode/verify.h"
#include "sablekit/pipeline/image/gray.h"
#include "sablekit/pipeline/pipeline.h"
#include "testing/pages/pages.h"
#include "testing/symbols/symbols.h"

namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;
using namespace sablekit::pipeline;
using std::chrono::milliseconds;

const std::vector<std::string> kStandardFormats = {"Code128", "Code39", "QR"};
constexpr char kLabel[] = "QP-2026-0042";

Gray damagedLabel() {
  sym::Print print;
  print.module = 1.3;
  print.height = 40;
  print.offset = 0.3;
  print.inkSpread = 0.15;
  Gray label = pages::BlankGray(420, 120);
  pages::Paste(label, sym::Draw(sym::Code128Runs(kLabel), print), 40, 40);
  return sym::Degrade(label, {0.8, 4, 75, 10});
}

void BM_TemplateOnlyPage(benchmark::State& state) {
  static const std::string jpeg = [] {
    Image page = pages::TextPage({.dpi = 300});
    pages::Paste(page, damagedLabel(), Bounds(page).Width() * 55 / 100, 300);
    return pages::ToJPEG(page, 90);
  }();
  Options o;
  o.Formats = kStandardFormats;
  for (auto _ : state) {
    auto r = Process(jpeg, o);
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    if (r->Barcodes.empty() || r->Barcodes.front().Text != kLabel || r->Barcodes.front().Stage != "template") {
      state.SkipWithError("the template stage did not read the label");
      break;
    }
  }
}
BENCHMARK(BM_TemplateOnlyPage)->Unit(benchmark::kMillisecond);

void BM_StageTemplate(benchmark::State& state) {
  const Image page = pages::TextPage({.dpi = static_cast<int>(state.range(0))});
  const TemplateStages& stages = defaultTemplateStages();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        stages.decodeTemplatesRules(page, kStandardFormats, milliseconds(500), milliseconds(150), nullptr, {}));
  }
}
BENCHMARK(BM_StageTemplate)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_StageVerifyThin(benchmark::State& state) {
  sym::Print print;
  print.module = 1.4;
  print.height = 36;
  print.quiet = 0;
  const Gray label = sym::Draw(sym::Code128Runs(kLabel), print);
  Image page = pages::TextPage({.dpi = 300});
  pages::Paste(page, label, 1200, 300);
  const Barcode read{
      .Type = "Code128", .Text = kLabel, .box = Rect{1200, 300, 1200 + label.rect.Width(), 300 + label.rect.Height()}};
  for (auto _ : state) benchmark::DoNotOptimize(verifyCode128(page, {read}, sablekit::base::RealClock()));
}
BENCHMARK(BM_StageVerifyThin)->Unit(benchmark::kMillisecond);

void BM_ExtraPassPage(benchmark::State& state) {
  static const Image page = [] {
    sym::Print print;
    print.module = 3;
    print.height = 90;
    Image p = pages::TextPage({.dpi = 300});
    pages::Paste(p, sym::Draw(sym::Code128Runs(kLabel), print), Bounds(p).Width() * 55 / 100, 300);
    return p;
  }();
  static const std::string jpeg = pages::ToJPEG(page, 90);
  const std::vector<std::string> rule = {"^INV-"};
  Options o;
  o.Formats = kStandardFormats;
  o.Rules = NewRules(rule, {});
  // What is measured: the page goes through the extra pass.
  TemplateStages stages = defaultTemplateStages();
  std::vector<std::string> entered;
  stages.entered = [&](std::string_view stage) { entered.emplace_back(stage); };
  (void)decodeBarcodesWith(stages, page, o.Formats, 0, o.Effort, o.Rules);
  if (std::find(entered.begin(), entered.end(), "extra") == entered.end()) {
    state.SkipWithError("the page does not go through the extra pass");
    return;
  }
  for (auto _ : state) {
    auto r = Process(jpeg, o);
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    if (r->Barcodes.size() != 1 || r->Barcodes.front().Text != kLabel || r->Barcodes.front().Stage != "zxing") {
      state.SkipWithError("the library did not read the label, or something else was read");
      break;
    }
  }
}
BENCHMARK(BM_ExtraPassPage)->Unit(benchmark::kMillisecond);

}  // namespace
