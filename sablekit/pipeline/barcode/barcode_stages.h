// The stages behind DecodeBarcodesRules, for the pipeline's own use and its tests: the barcode
// library on the page ("zxing"), the library on thresholded grey copies ("retry"), and the
// template readers ("template"), which are reached through replaceable hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/image/gray.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

using Formats = std::vector<std::string>;

// True when `kind` ("Code128", "Code39", "Code39X", "QR") is among the formats, exactly.
bool wanted(const Formats& formats, std::string_view kind);
// Sets every record's Stage.
void tagStage(std::vector<Barcode>& list, std::string_view stage);
// True when the list holds a record of the same Type and Text.
bool hasBarcode(const std::vector<Barcode>& list, const Barcode& b);

// Time budgets of the template readers: 500/150 ms standard (and any unknown effort), 250/0
// fast, 1000/300 thorough.
std::chrono::milliseconds templateBudget(Effort e);
std::chrono::milliseconds upscaleBudget(Effort e);

// The library stage: every wanted kind the library finds on the image, one record per distinct
// Type and Text, in the library's order. The library's own exceptions become the error.
base::Result<std::vector<Barcode>> decode(const Image& image, const Formats& formats);

// True when the barcode library in this process calls our own Result equality (defined with the
// library stage), which replaces one that aborts the process on ordinary pages. The library
// stage refuses to run without it.
bool resultEqualityGuardActive();

// True when the loaded object holding `inLibrary` reaches `symbol` through relocations the
// dynamic linker fills, each of them filled with `ours` or not yet filled (lazy binding), and the
// object is not linked to bind its own symbols first (-Bsymbolic). False for an object that calls
// its own copy directly (-Bsymbolic-functions leaves no relocation) or that holds no such address.
bool bindsThroughRelocation(const void* inLibrary, const char* symbol, const void* ours);

// The retry stage: the library on black-and-white copies of the grey page at the thresholds 90,
// 60 and 40, the first that finds anything wins. Pages narrower than 1800 pixels are doubled
// first, unless they have more than kMaxDoublingPixels pixels.
base::Result<std::vector<Barcode>> decodeHarder(const Image& image, const Formats& formats);

// Above this many pixels the retry stage reads the grey page undoubled: a 1700 × 23000
// long-document scan doubled would need 156 million pixels twice over per page worker, while
// A4, Letter and Legal pages at 200 dpi (at most 4.8 million pixels) are still doubled.
inline constexpr std::int64_t kMaxDoublingPixels = 6'000'000;
inline constexpr int kDoubleBelowWidth = 1800;
inline constexpr std::uint8_t kRetryThresholds[] = {90, 60, 40};

// The grey page the retry stage thresholds: grayOf the image, doubled when it is narrower than
// kDoubleBelowWidth and has at most kMaxDoublingPixels pixels.
Gray retryGray(const Image& image);

// True for a 17-character vehicle identification number with a valid check character.
bool isVIN(std::string_view text);
// True when Code 128 is wanted, something was read, and every Code 128 read (maybe none) is a VIN.
bool code128Missing(const std::vector<Barcode>& list, const Formats& formats);

// One row the library's Code 128 reader read across a symbol: its text, and whether the row ran
// right to left in the image it was given.
struct LineRead {
  std::string text;
  bool reversed = false;
};
using Code128LineReader = std::function<std::optional<LineRead>(const Gray&)>;

// The library's single-symbol Code 128 reader on a grey image already turned to read across
// (locally averaged black and white, trying hard, no turning, no downscaling); nullopt when it
// reads nothing or the library fails.
std::optional<LineRead> readCode128Line(const Gray& g);

// The boxes of every symbol the library reads on the image in a format that none of the wanted
// kinds asks for (ITF, EAN, UPC, Codabar, Code 93, Data Matrix, PDF417, Aztec …): places where
// a template read would be another symbology misread.
base::Result<std::vector<Rect>> otherSymbolBoxes(const Image& image, const Formats& formats);

// The template stages, replaceable so that the cascade can be exercised on its own.
struct TemplateStages {
  // Reads Code 128 and Code 39 with the program's own readers within the budgets; never fails.
  // `found` holds the earlier stages' reads, boxes in the image's coordinates: a template read
  // in the area of one of them is not added.
  std::function<std::vector<Barcode>(const Image&, const Formats&, std::chrono::milliseconds templateBudget,
                                     std::chrono::milliseconds upscaleBudget, const std::shared_ptr<const Rules>&,
                                     const std::vector<Barcode>& found)>
      decodeTemplatesRules;
  // True when the page holds a region that looks like bars; none: every page is taken to.
  std::function<bool(const Image&)> barsOnPage;
  // Re-reads thin Code 128 records of the library stage; returns the list without duplicates.
  std::function<std::vector<Barcode>(const Image&, std::vector<Barcode>)> verifyCode128;
  // Told the name of every stage as it is entered ("zxing", "retry", "template", "extra"); may be empty.
  std::function<void(std::string_view)> entered;
};

// The stages DecodeBarcodesRules uses: the template driver and the Code 128 verification, their
// budgets on the real clock.
const TemplateStages& defaultTemplateStages();
// The same stages with their budgets on `clock` (which must outlive them) and `reader` as the
// upscaled retry's Code 128 reader.
TemplateStages templateStagesOn(const base::Clock& clock, Code128LineReader reader = readCode128Line);

// DecodeBarcodesRules with the given template stages.
base::Result<std::vector<Barcode>> decodeBarcodesWith(const TemplateStages& stages, const Image& image,
                                                      const Formats& formats, int maxWidth, Effort effort,
                                                      std::shared_ptr<const Rules> rules);

}  // namespace sablekit::pipeline
