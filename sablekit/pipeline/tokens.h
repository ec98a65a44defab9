// Text tokens: free text (OCR output, PDF text) turned into one short searchable line of distinct
// lower-case words.
#pragma once

#include <string>
#include <string_view>

namespace sablekit::pipeline {

// ASCII only, split at separators, each word cleaned, short, long and common words dropped, each
// word once in order of first appearance, joined by single spaces.
std::string Tokenize(std::string_view text);

// The word reduced to letters, digits and , : / \ . ( ) -, lower-cased, with "--", ".." and ",,"
// removed in one pass; empty when the result is shorter than 3 or longer than 25 bytes or a stop
// word.
std::string cleanToken(std::string_view word);

// Whether a character separates words: space, '?', line feed, '|', '[' and ']'.
bool isWordSeparator(char c);

}  // namespace sablekit::pipeline
