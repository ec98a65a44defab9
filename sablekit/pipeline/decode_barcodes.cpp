#include "sablekit/pipeline/barcode.h"

namespace sablekit::pipeline {

// Placeholder until the reading stages land: reads nothing.
base::Result<std::vector<Barcode>> DecodeBarcodesRules(const Image&, const std::vector<std::string>&, int, Effort,
                                                       const Rules*) {
  return std::vector<Barcode>{};
}

}  // namespace sablekit::pipeline
