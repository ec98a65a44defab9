#include "sablekit/base/json.h"

namespace sablekit::base {

namespace {

// The characters that need escaping never occur outside strings in JSON text, so the dumped text
// can be rewritten without tracking where strings start and end.
std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const Json& value, int indent) {
  return escapeHtml(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string Marshal(const OrderedJson& value, int indent) {
  return escapeHtml(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace sablekit::base
