// Code 39 full ASCII ("extended"): pairs of a shift character ("$", "+", "/", "%") and a letter
// stand for the characters the standard set lacks (lower case, controls, punctuation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sablekit::pipeline {

// The full ASCII reading of a standard Code 39 text. Nothing when the text has no shift
// character (it reads the same either way) or holds a pair that full ASCII does not define; a
// shift character at the very end is kept as it is.
std::optional<std::string> code39Extended(std::string_view text);

}  // namespace sablekit::pipeline
