// Code 128 symbols as numbers: the bar patterns, the check symbol and the conversion of a symbol
// list to text. Symbol lists hold the start symbol first and the check symbol last; the stop
// pattern is never part of a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sablekit::pipeline {

inline constexpr int kCode128SymbolCount = 106;  // values 0..105
inline constexpr int kCode128StartA = 103;
inline constexpr int kCode128StartB = 104;
inline constexpr int kCode128StartC = 105;
inline constexpr int kCode128ShiftValue = 98;  // in code sets A and B
inline constexpr int kCode128SwitchToC = 99;   // in code sets A and B
inline constexpr int kCode128SwitchToB = 100;  // in code sets A and C
inline constexpr int kCode128SwitchToA = 101;  // in code sets B and C
inline constexpr int kCode128Fnc4A = 101;      // FNC4 in code set A
inline constexpr int kCode128Fnc4B = 100;      // FNC4 in code set B

// The six bar/space widths in modules (bar first, 11 modules) of each symbol value.
using Code128Pattern = std::array<std::uint8_t, 6>;
extern const std::array<Code128Pattern, kCode128SymbolCount> kCode128Patterns;
// The stop pattern: seven widths, bar first, 13 modules.
inline constexpr std::array<std::uint8_t, 7> kCode128Stop = {2, 3, 3, 1, 1, 1, 2};

// The check symbol for a list of start and data symbols (no check symbol):
// (first + Σ i × symbol i) mod 103. The list must not be empty.
int code128CheckSymbol(std::span<const int> withoutCheck);

// True when the list has at least 3 symbols and the last is the check symbol of the others.
bool checksumOK(std::span<const int> syms);

// The text of a symbol list without its check symbol. Fails (nullopt) when the list is empty or
// does not begin with a start symbol (103, 104 or 105). FNC4 works as the symbology defines it:
// one FNC4 adds 128 to the next character, two in a row latch that (and two more unlatch it),
// one FNC4 while latched leaves the next character as it is; characters 128..255 are Latin-1,
// written as UTF-8 as the barcode library writes them. Other function codes and values that mean
// nothing in the code set in force are skipped; code set A's control characters are kept, so the
// text may need `printable` before it is trusted.
std::optional<std::string> symbolsToText(std::span<const int> withoutCheck);

// The text of a full symbol list (start first, check last; the check is not verified here).
// Fails on fewer than 3 symbols or a bad start symbol.
std::optional<std::string> decodeText(std::span<const int> syms);

// True when the text has at least 4 bytes, each from 0x20 to 0x7E.
bool printable(std::string_view text);

// The run widths in modules of the symbols followed by the stop pattern: bar, space, bar, …
// Values outside 0..105 are a caller's bug and are not checked beyond a debug assertion.
std::vector<int> runs128(std::span<const int> syms);

}  // namespace sablekit::pipeline
