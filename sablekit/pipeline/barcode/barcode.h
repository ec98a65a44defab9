// A barcode read on a page, the barcode search effort, and the entry of barcode reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace sablekit::pipeline {

class Rules;

struct Barcode {
  std::string Type;   // "Code128", "Code39Standard", "Code39Extended" or "QR"
  std::string Text;   // as decoded
  double Angle = 0;   // clockwise turn in [0, 360) that makes the symbol read left to right
  std::string Stage;  // "zxing", "retry" or "template"
  Rect box;           // where it was read, in the coordinates of the image that was read

  // Type + ":" + Text.
  std::string String() const { return Type + ":" + Text; }
};

// Barcode search effort: 0 standard (the default), 1 fast, 2 thorough.
enum class Effort : int { Standard = 0, Fast = 1, Thorough = 2 };

// "fast", "thorough", or "standard" for anything else.
std::string_view EffortString(Effort e);
// Trimmed and lower-cased: "fast" → Fast, "thorough" → Thorough, anything else Standard.
Effort ParseEffort(std::string_view text);

// Reads the barcodes of the wanted kinds ("Code128", "Code39", "Code39X", "QR") on one page.
// maxWidth > 0 narrows wider images first; rules may be null. The call holds the rules until it
// returns, whatever their other owners do meanwhile.
base::Result<std::vector<Barcode>> DecodeBarcodesRules(const Image& image, const std::vector<std::string>& formats,
                                                       int maxWidth, Effort effort, std::shared_ptr<const Rules> rules);
// The same with the template readers' time budgets on `clock`.
base::Result<std::vector<Barcode>> DecodeBarcodesRules(const Image& image, const std::vector<std::string>& formats,
                                                       int maxWidth, Effort effort, std::shared_ptr<const Rules> rules,
                                                       const base::Clock& clock);

}  // namespace sablekit::pipeline
