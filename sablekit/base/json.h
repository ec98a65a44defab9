// JSON helpers over nlohmann::json, shared so every file and message is written the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"

namespace sablekit::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Writes JSON as the server and our files expect: UTF-8 kept as is, and "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029 (safe to embed in HTML and scripts).
// indent < 0 is compact; otherwise members go one per line with that many blanks per level.
std::string Marshal(const Json& value, int indent = -1);
std::string Marshal(const OrderedJson& value, int indent = -1);

// Parses exactly one JSON value; anything but white space after it, and invalid UTF-8 inside
// strings, are errors.
Result<Json> ParseJson(std::string_view text);

}  // namespace sablekit::base
