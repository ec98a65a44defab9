/*
 * Turns the watched-folder setting text into Config values. ParseConfigs decodes the JSON and
 * finds the "WatchConfigs" array, then converts each element with item.get<Config>(), which
 * reaches from_json below by argument lookup. from_json sets only the keys that are present, so
 * absent keys keep the struct defaults. The three ID keys and maxAttempts go through ParseID,
 * which takes a number or a numeric string and gives 0 for anything else. A library exception from
 * any one element discards the whole list.
 */
#include "src/watch/config.h"

#include <charconv>
#include <limits>

namespace quillpost::watch {

using sablekit::base::Json;

namespace {

// Trims ASCII whitespace, then every leading and trailing double quote, so " \"9\" " reads as 9.
std::int64_t parseIDText(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Covers "" and a string of only blanks or quotes.
  if (s.empty()) return 0;
  std::string_view digits = s;
  // The plus is skipped by hand before from_chars. A sign after it ("+-1") is refused, because
  // from_chars would otherwise accept the minus.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return 0;
  }
  std::int64_t v = 0;
  // Parsing starts at the digits' offset inside s, so "+4" starts at offset 1. An overflowing
  // value fails with result_out_of_range, and trailing text ("12x") fails the end check; both give
  // 0.
  auto [end, ec] = std::from_chars(s.data() + (s.size() - digits.size()), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A missing or null key keeps the default. A value of another type throws from get, and
// ParseConfigs catches that.
void readFlag(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<bool>();
}

void readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

// Unlike the flags and texts, a present null is stored as 0 through ParseID.
void readID(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it != j.end()) out = ParseID(*it);
}

}  // namespace

std::int64_t ParseID(const Json& value) {
  // Unsigned values above INT64_MAX give 0 rather than wrapping to a negative number.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return 0;
    return value.get<std::int64_t>();
  }
  if (value.is_string()) return parseIDText(value.get_ref<const std::string&>());
  return 0;
}

void from_json(const Json& j, Config& c) {
  // A non-object element (e.g. the bare string "/a") throws here, so ParseConfigs returns no
  // folders.
  if (!j.is_object()) throw Json::type_error::create(302, "watch config must be an object", &j);
  readText(j, "path", c.Path);
  readText(j, "filter", c.Filter);
  readID(j, "setStore", c.SetStore);
  readID(j, "setForm", c.SetForm);
  readID(j, "errorFolder", c.ErrorFolder);
  readFlag(j, "syncDir", c.SyncDir);
  readFlag(j, "openOnSync", c.OpenOnSync);
  readFlag(j, "deleteOnSync", c.DeleteOnSync);
  readFlag(j, "appendSameFile", c.AppendSameFile);
  readFlag(j, "extractPdfText", c.ExtractPdfText);
  readFlag(j, "decodeBarcode", c.DecodeBarcode);
  readFlag(j, "decodeBarcodes", c.DecodeBarcodes);
  readFlag(j, "createShortcut", c.CreateShortcut);
  readID(j, "maxAttempts", c.MaxAttempts);
  readFlag(j, "alertMaxAttempts", c.AlertMaxAttempts);
}

std::vector<Config> ParseConfigs(std::string_view text) {
  auto parsed = sablekit::base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("WatchConfigs");
  if (it == parsed->end() || !it->is_array()) return {};
  std::vector<Config> out;
  // One bad folder empties the result, e.g. a second folder with "deleteOnSync": "yes".
  try {
    for (const auto& item : *it) out.push_back(item.get<Config>());
  } catch (const Json::exception&) {
    return {};
  }
  return out;
}

}  // namespace quillpost::watch
