#include "sablekit/pipeline/barcode/code39/code39_extended.h"

namespace sablekit::pipeline {

namespace {

// The character a shift pair stands for, or -1 when full ASCII does not define the pair.
int pairValue(char shift, char letter) {
  if (letter < 'A' || letter > 'Z') return -1;
  int i = letter - 'A';
  switch (shift) {
    case '$':
      return 0x01 + i;
    case '+':
      return 'a' + i;
    case '/':
      if (letter <= 'O') return 0x21 + i;
      return letter == 'Z' ? ':' : -1;
    case '%':
      if (letter <= 'E') return 0x1B + i;
      if (letter <= 'J') return 0x3B + (letter - 'F');
      if (letter <= 'O') return 0x5B + (letter - 'K');
      if (letter <= 'T') return 0x7B + (letter - 'P');
      if (letter == 'U') return 0x00;
      if (letter == 'V') return '@';
      if (letter == 'W') return '`';
      return -1;
    default:
      return -1;
  }
}

bool isShift(char c) { return c == '$' || c == '+' || c == '/' || c == '%'; }

}  // namespace

std::optional<std::string> code39Extended(std::string_view text) {
  if (text.find_first_of("$%/+") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isShift(text[i]) || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    int v = pairValue(text[i], text[i + 1]);
    if (v < 0) return std::nullopt;
    out += static_cast<char>(v);
    ++i;
  }
  return out;
}

}  // namespace sablekit::pipeline
