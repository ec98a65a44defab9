// The page pipeline: one scanned page in, what the agent files and returns out (blank measure,
// page text, barcodes, the page turned upright and encoded as JPEG, timings). Plain synchronous
// code: it runs on the caller's thread, keeps no state between calls, writes no files and logs
// nothing, so any number of pages may be processed at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/image/crop.h"
#include "sablekit/pipeline/image/image.h"
#include "sablekit/pipeline/image/rotate.h"

namespace sablekit::pipeline {

// Per-page analysis settings. The zero value is a valid request: no barcode reading, no crop, no
// callbacks, the default blank threshold.
struct Options {
  std::vector<std::string> Formats;  // "Code128", "Code39", "Code39X", "QR"; empty: no barcodes
  int MaxWidth = 0;                  // widest image the barcode reader works on; <= 0: no limit
  pipeline::Effort Effort = pipeline::Effort::Standard;
  int MinStdDev = 0;  // blank threshold: < 0 never low content, 0 the default 50, else itself
  bool SkipBarcodes = false;
  bool AutoCrop = false;  // crop to the non-white content first
  // Clockwise rotation in degrees that turns the page upright. Must tolerate concurrent calls.
  std::function<base::Result<int>(const Image&)> Orient;
  // The page's recognised text. Must tolerate concurrent calls.
  std::function<base::Result<std::string>(const Image&)> OCR;
  // The organisation's barcode rules, or none. Shared: the agent's rule cache may replace its
  // copy while pages run, and a page keeps the rules it started with.
  std::shared_ptr<const pipeline::Rules> Rules;
  // The clock the barcode readers' time budgets run on; null: the real clock. Tests pass a fake
  // one so that what is read never depends on machine load.
  const base::Clock* Clock = nullptr;

  // The threshold below which a page is low content: 0 for MinStdDev < 0, 50 for 0, else MinStdDev.
  int minStdDev() const;
};

struct Result {
  bool Blank = false;  // auto-crop found no non-white pixel
  int StdDev = 0;      // the blank measure of the (cropped) page
  std::string Text;    // page text as tokens
  std::vector<Barcode> Barcodes;
  int Rotation = 0;  // total clockwise turn applied: 0, 90, 180 or 270
  std::string JPEG;  // the final page, quality 80
  int Width = 0, Height = 0;
  std::chrono::nanoseconds BlankTime{0};
  std::chrono::nanoseconds BarcodeTime{0};
  std::chrono::nanoseconds OCRTime{0};  // orientation and OCR callbacks together
  bool BarcodeTried = false;

  // Each barcode as Type + ":" + Text, in list order.
  std::vector<std::string> BarcodeStrings() const;
};

// The JPEG quality of the pages the pipeline returns.
inline constexpr int kPageQuality = 80;

// Decodes a PNG, JPEG, BMP or TIFF page (recognised by content) and processes it. A decoding
// failure is "decode page: " + the decoder's error.
base::Result<Result> Process(std::string_view data, const Options& opts);

// Processes a decoded page: auto-crop, blank measure, orientation and text, barcodes, JPEG.
base::Result<Result> ProcessImage(Image img, const Options& opts);

}  // namespace sablekit::pipeline
