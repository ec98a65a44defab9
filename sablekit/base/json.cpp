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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// Refuses text nested deeper than kMaxJsonDepth without recursing: one pass counts the brackets
// outside strings. With `prefix`, the pass ends where the first value ends, since the rest is
// never parsed.
Result<void> checkDepth(std::string_view text, bool prefix) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return Fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        // An unbalanced closer is left to the parser to report.
        if (--depth <= 0 && prefix) return {};
        break;
      default:
        // A first value that is not an array or object cannot nest.
        if (depth == 0 && prefix) return {};
        if (c == '"') in_string = true;
    }
  }
  return {};
}

Result<Json> parse(std::string_view text, bool prefix) {
  if (auto r = checkDepth(text, prefix); !r) return Fail(r.error());
  try {
    Json out;
    // The DOM builder behind Json::parse, called directly because only this entry point lets the
    // parser stop after the first value.
    nlohmann::detail::json_sax_dom_parser<Json> builder(out, true);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, !prefix);
    return out;
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string Marshal(const Json& value, int indent) {
  return escapeHtml(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string Marshal(const OrderedJson& value, int indent) {
  return escapeHtml(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) { return parse(text, false); }

Result<Json> ParseJsonPrefix(std::string_view text) { return parse(text, true); }

}  // namespace sablekit::base
