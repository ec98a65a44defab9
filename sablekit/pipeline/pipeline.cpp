#include "sablekit/pipeline/pipeline.h"

#include "sablekit/pipeline/blank.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/pipeline/tokens.h"

namespace sablekit::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultMinStdDev = 50;

// Turns the page clockwise and adds the turn to the result's rotation. An angle that is not a
// right angle is no turn at all, so Rotate cannot fail here.
void turnPage(Image& img, Result& result, int degrees) {
  if (degrees % 90 != 0) return;
  auto turned = Rotate(std::move(img), degrees);
  img = std::move(*turned);
  result.Rotation = normaliseDegrees(result.Rotation + degrees);
}

}  // namespace

int Options::minStdDev() const {
  if (MinStdDev < 0) return 0;
  if (MinStdDev == 0) return kDefaultMinStdDev;
  return MinStdDev;
}

std::vector<std::string> Result::BarcodeStrings() const {
  std::vector<std::string> out;
  out.reserve(Barcodes.size());
  for (const Barcode& b : Barcodes) out.push_back(b.String());
  return out;
}

base::Result<Result> Process(std::string_view data, const Options& opts) {
  auto img = DecodeImage(data);
  if (!img) return base::Wrap("decode page: ", img.error());
  return ProcessImage(std::move(*img), opts);
}

base::Result<Result> ProcessImage(Image img, const Options& opts) {
  Result result;

  if (opts.AutoCrop) {
    auto cropped = AutoCrop(img);
    if (!cropped) {
      result.Blank = true;
      return result;
    }
    img = std::move(*cropped);
  }

  auto start = Clock::now();
  result.StdDev = StdDev(img);
  result.BlankTime = Clock::now() - start;
  const bool lowContent = result.StdDev < opts.minStdDev();

  if ((opts.Orient || opts.OCR) && !lowContent) {
    start = Clock::now();
    if (opts.Orient) {
      auto angle = opts.Orient(img);
      // A callback failure, or an angle that is not a right angle, leaves the page as it is.
      if (angle && *angle % 360 != 0) turnPage(img, result, *angle);
    }
    if (opts.OCR) {
      auto text = opts.OCR(img);
      if (text) result.Text = Tokenize(*text);
    }
    result.OCRTime = Clock::now() - start;
  }

  if (!opts.Formats.empty() && !opts.SkipBarcodes && !lowContent) {
    start = Clock::now();
    auto barcodes = opts.Clock != nullptr
                        ? DecodeBarcodesRules(img, opts.Formats, opts.MaxWidth, opts.Effort, opts.Rules, *opts.Clock)
                        : DecodeBarcodesRules(img, opts.Formats, opts.MaxWidth, opts.Effort, opts.Rules);
    result.BarcodeTime = Clock::now() - start;
    result.BarcodeTried = true;
    if (!barcodes) return base::Wrap("decode barcodes: ", barcodes.error());
    result.Barcodes = std::move(*barcodes);
    // Only the first barcode decides the page's turn.
    if (!result.Barcodes.empty()) {
      int r = RotationFor(result.Barcodes.front().Angle);
      if (r != 0) turnPage(img, result, r);
    }
  }

  auto jpeg = EncodeJPEG(img, kPageQuality);
  if (!jpeg) return base::Wrap("encode page: ", jpeg.error());
  result.JPEG = std::move(*jpeg);
  const Rect& r = Bounds(img);
  result.Width = r.Width();
  result.Height = r.Height();
  return result;
}

}  // namespace sablekit::pipeline
