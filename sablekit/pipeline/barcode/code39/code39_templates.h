// Code 39 bar patterns and template sets: every character rendered under one print model.
#pragma once

#include <array>

#include "sablekit/pipeline/barcode/template/bar_templates.h"

namespace sablekit::pipeline {

// The Code 39 pattern runs (nine widths in modules, 1 narrow, r wide) of character value c
// (0..43, in the order of kCode39Chars).
std::array<double, 9> code39Runs(int c, double r);

// Character c at phase k starts 1 + k / nf into its window of ceil(m (3r + 6)) + 3 samples.
templates39 buildTemplates39(const model39& md);

}  // namespace sablekit::pipeline
