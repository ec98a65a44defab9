// Two safeguards around Code 128 that use a second opinion: thin library reads are read again by
// the template reader, which replaces a likely misread character; and when the template readers
// found nothing, the candidate regions are enlarged from the full-resolution page and handed to
// the library's single-symbol Code 128 reader.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/template_driver.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

// Pixels per module of a library read: the box's longer side over the modules its text needs in
// code set B (11 per character, 35 for start, check and stop). Below kThinModule a read is thin.
double moduleEstimate(const Barcode& b);
inline constexpr double kThinModule = 1.6;

// True when both texts have the same length, only printable ASCII, and digits in the same places.
bool sameShape(std::string_view a, std::string_view b);

// The one Code 128 text the template driver reads in the box grown by 30 px across and 20 px
// down (clipped; at least 40 × 8), on `clock` with a 50 ms budget; nullopt for none or several.
std::optional<std::string> templateReadsAt(const Image& image, Rect box, const base::Clock& clock);

// Thin Code 128 library reads whose template re-read has the same shape but another text take the
// re-read's text; then records of the same Type and Text are merged (the first stays).
std::vector<Barcode> verifyCode128(const Image& image, std::vector<Barcode> list, const base::Clock& clock);

// True for a UTF-8 text of at least 4 characters, each printable ASCII or a printable Latin-1
// character (U+00A0..U+00FF, which Code 128 writes with FNC4).
bool printableLatin1(std::string_view utf8);

// The candidate regions cut from the full-resolution grey page (with margins), enlarged two and
// three times and read by `reader`, within the budget on `clock`, kept when its text is
// printableLatin1 (the library's checks stand behind it; the template readers keep to printable
// ASCII). At most one record: Code 128,
// with its angle and the crop as its box (in the page's coordinates); no stage.
std::vector<Barcode> upscaleRetry(const Gray& full, const Gray& transposed, std::span<const templateCand> cands,
                                  std::chrono::milliseconds budget, const base::Clock& clock,
                                  const Code128LineReader& reader);

// The area of any image as a grey image with origin (0,0), by the luminance of its colours.
Gray grayCrop(const Image& image, const Rect& area);

// The grey image s times as large (each side truncated), by bilinear interpolation.
Gray enlargeBilinear(const Gray& g, int width, int height);

}  // namespace sablekit::pipeline
