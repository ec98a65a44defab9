// Code 128 template sets: every symbol and the stop pattern rendered under one print model.
#pragma once

#include "sablekit/pipeline/barcode/template/bar_templates.h"

namespace sablekit::pipeline {

// Symbol s at phase k starts 1 + k / nf into its window of ceil(11 m) + 3 samples; the stop
// pattern's window is ceil(17 m) + 3 samples. Correlation models also get standardised copies.
templates buildTemplates(const model& md);

}  // namespace sablekit::pipeline
