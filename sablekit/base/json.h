// JSON helpers over nlohmann::json, shared so every file and message is written the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sablekit/base/error.h"

namespace sablekit::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Writes JSON as the server and our files expect: UTF-8 kept as is, and "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029 (safe to embed in HTML and scripts).
// indent < 0 is compact; otherwise members go one per line with that many blanks per level.
std::string Marshal(const Json& value, int indent = -1);
std::string Marshal(const OrderedJson& value, int indent = -1);

// The deepest nesting of arrays and objects the parsers accept. Deeper text is refused before it
// is parsed: decoding, copying and freeing a value recurse once per level.
inline constexpr int kMaxJsonDepth = 64;

// Parses exactly one JSON value; anything but white space after it, invalid UTF-8 inside strings
// and nesting deeper than kMaxJsonDepth are errors.
Result<Json> ParseJson(std::string_view text);

// Parses the one JSON value at the start of `text` (after white space) and ignores whatever
// follows it, as a reader of a stream would. Same limits as ParseJson.
Result<Json> ParseJsonPrefix(std::string_view text);

// The member `key` of an object when it is present and not null; nullptr otherwise (also when
// `object` is not an object).
inline const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Whether a JSON number has a value of the integer type T once its fraction is dropped. The
// decoder itself would convert any number: one out of T's range wraps, or, from a float, is
// undefined behaviour.
template <class T>
bool FitsInteger(const Json& number) {
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    return std::in_range<T>(number.get<std::int64_t>());
  }
  if (number.is_number_unsigned()) return std::in_range<T>(number.get<std::uint64_t>());
  const double d = number.get<double>();  // NaN fails both comparisons
  const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);  // 2^digits, exact
  return (std::is_signed_v<T> ? d >= -end : d > -1.0) && d < end;
}

// Reads member `key` into `out` when it is present and not null. A value of the wrong kind throws
// the decoder's type error, and a number out of an integer member's range its range error, which
// callers of from_json turn into an error value.
template <class T>
void ReadMember(const Json& object, std::string_view key, T& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (v->is_number() && !FitsInteger<T>(*v)) {
      throw Json::out_of_range::create(406, "number out of range of member \"" + std::string(key) + "\"", v);
    }
  }
  v->get_to(out);
}

}  // namespace sablekit::base
