#include "sablekit/pipeline/barcode/code128/code128_symbols.h"

#include <cassert>

namespace sablekit::pipeline {

const std::array<Code128Pattern, kCode128SymbolCount> kCode128Patterns = {{
    {2, 1, 2, 2, 2, 2}, {2, 2, 2, 1, 2, 2}, {2, 2, 2, 2, 2, 1}, {1, 2, 1, 2, 2, 3}, {1, 2, 1, 3, 2, 2},  // 0
    {1, 3, 1, 2, 2, 2}, {1, 2, 2, 2, 1, 3}, {1, 2, 2, 3, 1, 2}, {1, 3, 2, 2, 1, 2}, {2, 2, 1, 2, 1, 3},  // 5
    {2, 2, 1, 3, 1, 2}, {2, 3, 1, 2, 1, 2}, {1, 1, 2, 2, 3, 2}, {1, 2, 2, 1, 3, 2}, {1, 2, 2, 2, 3, 1},  // 10
    {1, 1, 3, 2, 2, 2}, {1, 2, 3, 1, 2, 2}, {1, 2, 3, 2, 2, 1}, {2, 2, 3, 2, 1, 1}, {2, 2, 1, 1, 3, 2},  // 15
    {2, 2, 1, 2, 3, 1}, {2, 1, 3, 2, 1, 2}, {2, 2, 3, 1, 1, 2}, {3, 1, 2, 1, 3, 1}, {3, 1, 1, 2, 2, 2},  // 20
    {3, 2, 1, 1, 2, 2}, {3, 2, 1, 2, 2, 1}, {3, 1, 2, 2, 1, 2}, {3, 2, 2, 1, 1, 2}, {3, 2, 2, 2, 1, 1},  // 25
    {2, 1, 2, 1, 2, 3}, {2, 1, 2, 3, 2, 1}, {2, 3, 2, 1, 2, 1}, {1, 1, 1, 3, 2, 3}, {1, 3, 1, 1, 2, 3},  // 30
    {1, 3, 1, 3, 2, 1}, {1, 1, 2, 3, 1, 3}, {1, 3, 2, 1, 1, 3}, {1, 3, 2, 3, 1, 1}, {2, 1, 1, 3, 1, 3},  // 35
    {2, 3, 1, 1, 1, 3}, {2, 3, 1, 3, 1, 1}, {1, 1, 2, 1, 3, 3}, {1, 1, 2, 3, 3, 1}, {1, 3, 2, 1, 3, 1},  // 40
    {1, 1, 3, 1, 2, 3}, {1, 1, 3, 3, 2, 1}, {1, 3, 3, 1, 2, 1}, {3, 1, 3, 1, 2, 1}, {2, 1, 1, 3, 3, 1},  // 45
    {2, 3, 1, 1, 3, 1}, {2, 1, 3, 1, 1, 3}, {2, 1, 3, 3, 1, 1}, {2, 1, 3, 1, 3, 1}, {3, 1, 1, 1, 2, 3},  // 50
    {3, 1, 1, 3, 2, 1}, {3, 3, 1, 1, 2, 1}, {3, 1, 2, 1, 1, 3}, {3, 1, 2, 3, 1, 1}, {3, 3, 2, 1, 1, 1},  // 55
    {3, 1, 4, 1, 1, 1}, {2, 2, 1, 4, 1, 1}, {4, 3, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 4}, {1, 1, 1, 4, 2, 2},  // 60
    {1, 2, 1, 1, 2, 4}, {1, 2, 1, 4, 2, 1}, {1, 4, 1, 1, 2, 2}, {1, 4, 1, 2, 2, 1}, {1, 1, 2, 2, 1, 4},  // 65
    {1, 1, 2, 4, 1, 2}, {1, 2, 2, 1, 1, 4}, {1, 2, 2, 4, 1, 1}, {1, 4, 2, 1, 1, 2}, {1, 4, 2, 2, 1, 1},  // 70
    {2, 4, 1, 2, 1, 1}, {2, 2, 1, 1, 1, 4}, {4, 1, 3, 1, 1, 1}, {2, 4, 1, 1, 1, 2}, {1, 3, 4, 1, 1, 1},  // 75
    {1, 1, 1, 2, 4, 2}, {1, 2, 1, 1, 4, 2}, {1, 2, 1, 2, 4, 1}, {1, 1, 4, 2, 1, 2}, {1, 2, 4, 1, 1, 2},  // 80
    {1, 2, 4, 2, 1, 1}, {4, 1, 1, 2, 1, 2}, {4, 2, 1, 1, 1, 2}, {4, 2, 1, 2, 1, 1}, {2, 1, 2, 1, 4, 1},  // 85
    {2, 1, 4, 1, 2, 1}, {4, 1, 2, 1, 2, 1}, {1, 1, 1, 1, 4, 3}, {1, 1, 1, 3, 4, 1}, {1, 3, 1, 1, 4, 1},  // 90
    {1, 1, 4, 1, 1, 3}, {1, 1, 4, 3, 1, 1}, {4, 1, 1, 1, 1, 3}, {4, 1, 1, 3, 1, 1}, {1, 1, 3, 1, 4, 1},  // 95
    {1, 1, 4, 1, 3, 1}, {3, 1, 1, 1, 4, 1}, {4, 1, 1, 1, 3, 1}, {2, 1, 1, 4, 1, 2}, {2, 1, 1, 2, 1, 4},  // 100
    {2, 1, 1, 2, 3, 2},                                                                                  // 105
}};

int code128CheckSymbol(std::span<const int> withoutCheck) {
  long sum = withoutCheck[0];
  for (std::size_t i = 1; i < withoutCheck.size(); ++i) sum += static_cast<long>(i) * withoutCheck[i];
  return static_cast<int>(sum % 103);
}

bool checksumOK(std::span<const int> syms) {
  if (syms.size() < 3) return false;
  return code128CheckSymbol(syms.first(syms.size() - 1)) == syms.back();
}

namespace {

// Appends a byte of the symbol's character set: ASCII as it is, 128..255 (reached through FNC4)
// as the Latin-1 character in UTF-8, as the barcode library gives it.
void appendLatin1(std::string& text, int c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::string> symbolsToText(std::span<const int> withoutCheck) {
  if (withoutCheck.empty()) return std::nullopt;
  enum class Set { A, B, C };
  Set set;
  switch (withoutCheck[0]) {
    case kCode128StartA:
      set = Set::A;
      break;
    case kCode128StartB:
      set = Set::B;
      break;
    case kCode128StartC:
      set = Set::C;
      break;
    default:
      return std::nullopt;
  }
  std::string text;
  bool shifted = false;   // the previous symbol was SHIFT: this one is read in the other of A and B
  bool latched = false;   // two FNC4 in a row: characters are 128 higher until two more
  bool fnc4Once = false;  // one FNC4 just before: the next character flips the latch for itself
  for (int v : withoutCheck.subspan(1)) {
    Set inForce = set;
    if (shifted) inForce = set == Set::A ? Set::B : Set::A;
    shifted = false;
    if (inForce == Set::C) {
      if (v < 100) {
        text += static_cast<char>('0' + v / 10);
        text += static_cast<char>('0' + v % 10);
      } else if (v == kCode128SwitchToB) {
        set = Set::B;
      } else if (v == kCode128SwitchToA) {
        set = Set::A;
      }
      continue;
    }
    const int fnc4 = inForce == Set::A ? kCode128Fnc4A : kCode128Fnc4B;
    if (v == fnc4) {
      if (fnc4Once) {  // the second of two: latch or unlatch
        latched = !latched;
        fnc4Once = false;
      } else {
        fnc4Once = true;
      }
      continue;
    }
    if (v == kCode128ShiftValue) {
      shifted = true;
    } else if (v == kCode128SwitchToC) {
      set = Set::C;
    } else if (v == kCode128SwitchToB && inForce == Set::A) {
      set = Set::B;
    } else if (v == kCode128SwitchToA && inForce == Set::B) {
      set = Set::A;
    } else if (v >= 96) {
      // FNC1 to FNC3: nothing to add
    } else {
      const int c = inForce == Set::A && v >= 64 ? v - 64 : v + 32;
      appendLatin1(text, latched != fnc4Once ? c + 128 : c);
      fnc4Once = false;
    }
  }
  return text;
}

std::optional<std::string> decodeText(std::span<const int> syms) {
  if (syms.size() < 3) return std::nullopt;
  return symbolsToText(syms.first(syms.size() - 1));
}

bool printable(std::string_view text) {
  if (text.size() < 4) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::vector<int> runs128(std::span<const int> syms) {
  std::vector<int> runs;
  runs.reserve(syms.size() * 6 + kCode128Stop.size());
  for (int s : syms) {
    assert(s >= 0 && s < kCode128SymbolCount);
    for (std::uint8_t w : kCode128Patterns[s]) runs.push_back(w);
  }
  for (std::uint8_t w : kCode128Stop) runs.push_back(w);
  return runs;
}

}  // namespace sablekit::pipeline
