/*
 * Helpers and JSON conversions for the agent's data types. Number holds a double that is forced to
 * 0 when it is not finite or exceeds kMaxMagnitude, and it can be read from JSON numbers, numeric
 * strings or null. Each from_json reader demands an object, resets the target and then reads its
 * named members. The to_json writers emit fixed key orders, and ImageResult skips empty fields and
 * Base64-encodes Content.
 */
#include "src/agent/types.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quillpost::agent {

namespace {

// NaN, infinities and anything beyond kMaxMagnitude fail here, and the Number constructor turns
// them into 0.
bool inRange(double v) { return std::isfinite(v) && std::fabs(v) <= Number::kMaxMagnitude; }

// Strips ASCII whitespace at both ends: " 4.5\n" becomes "4.5", and an all-blank input becomes
// empty.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Raises the JSON library's type_error (id 302), so code catching that library's conversion errors
// also catches these.
[[noreturn]] void typeError(const base::Json& j, const std::string& what) {
  throw base::Json::type_error::create(302, what, &j);
}

void requireObject(const base::Json& j, const char* record) {
  if (!j.is_object()) typeError(j, std::string(record) + " must be a JSON object");
}

using base::ReadMember;

}  // namespace

Number::Number(double v) : v_(inRange(v) ? v : 0) {}

// Truncates toward zero: -2.7 gives -2.
std::int64_t Number::Int64() const { return static_cast<std::int64_t>(std::trunc(v_)); }

// Saturates instead of overflowing: 3e9 gives INT_MAX, and -3e9 gives INT_MIN.
int Number::Int() const {
  double t = std::trunc(v_);
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// Parses one decimal number in fixed or exponent form. " +1.5 " gives 1.5, while "", "12abc" or an
// out-of-range value gives Number(), which is 0.
Number ParseNumber(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Number();
  // from_chars takes no leading "+", which a decimal number may have.
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Rejects any parse error, and also a parse that stops before the end of the text.
  if (ec != std::errc() || end != text.data() + text.size()) return Number();
  return Number(v);
}

base::Error UserError::Make(std::string message) {
  auto detail = std::make_shared<UserError>();
  // Message is copied before the string is moved into the Error, so both carry the same text.
  detail->Message = message;
  return base::Error(std::move(message), std::move(detail));
}

// Encodes each 3 bytes as four 6-bit alphabet characters. Space is reserved for whole groups: 4
// bytes give (4+2)/3*4 = 8 characters.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned char casts keep bytes of 0x80 and above from sign-extending into the high bits.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==", and two leftover bytes give three characters
  // plus "=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

void from_json(const base::Json& j, Number& n) {
  // null reads as 0, a string goes through ParseNumber and a JSON number is range-checked. Any
  // other type throws.
  if (j.is_null()) {
    n = Number();
  } else if (j.is_string()) {
    n = ParseNumber(j.get_ref<const std::string&>());
  } else if (j.is_number()) {
    n = Number(j.get<double>());
  } else {
    typeError(j, "a number must be a JSON number or a numeric string");
  }
}

// Writes the already range-checked value.
void to_json(base::Json& j, const Number& n) { j = n.Value(); }

void from_json(const base::Json& j, ScanOption& o) {
  requireObject(j, "ScanOption");
  o = ScanOption{};
  ReadMember(j, "PixelType", o.PixelType);
  ReadMember(j, "BitDepthReduction", o.BitDepthReduction);
  ReadMember(j, "Threshold", o.Threshold);
  ReadMember(j, "Size", o.Size);
  ReadMember(j, "MaxWidth", o.MaxWidth);
  ReadMember(j, "DPI", o.DPI);
  ReadMember(j, "BarcodeEffort", o.BarcodeEffort);
  ReadMember(j, "Enforce", o.Enforce);
}

void from_json(const base::Json& j, ScanOptions& o) {
  requireObject(j, "ScanOptions");
  o = ScanOptions{};
  ReadMember(j, "OrgId", o.OrgId);
  ReadMember(j, "BaseUrl", o.BaseUrl);
  ReadMember(j, "Token", o.Token);
  ReadMember(j, "Scanner", o.Scanner);
  ReadMember(j, "Mode", o.Mode);
  ReadMember(j, "Size", o.Size);
  ReadMember(j, "AutoRotate", o.AutoRotate);
  ReadMember(j, "WithOCR", o.WithOCR);
  ReadMember(j, "UseBase64", o.UseBase64);
  ReadMember(j, "DirectUpload", o.DirectUpload);
  ReadMember(j, "AutoCrop", o.AutoCrop);
  ReadMember(j, "Barcodes", o.Barcodes);
  ReadMember(j, "ScanOption", o.ScanOption);
  ReadMember(j, "BlankThreshold", o.BlankThreshold);
}

// Barcodes is always written, even when empty. The other fields appear only when non-empty or
// non-zero.
void to_json(base::OrderedJson& j, const ImageResult& r) {
  j = base::OrderedJson::object();
  if (!r.Url.empty()) j["Url"] = r.Url;
  if (!r.Text.empty()) j["Text"] = r.Text;
  if (!r.Key.empty()) j["Key"] = r.Key;
  if (!r.Token.empty()) j["Token"] = r.Token;
  j["Barcodes"] = r.Barcodes;
  if (!r.Content.empty()) j["Content"] = Base64(r.Content);
  if (r.StdDev != 0) j["StdDev"] = r.StdDev;
  if (r.FileID != 0) j["FileID"] = r.FileID;
  if (!r.BarcodeMiss.empty()) j["BarcodeMiss"] = r.BarcodeMiss;
}

// Writes all four keys. from_json below reads the same names back from the stored "Session"
// record.
void to_json(base::Json& j, const StoredSession& s) {
  j = base::Json{{"BaseUrl", s.BaseUrl}, {"Token", s.Token}, {"OrgId", s.OrgId}, {"UserAgent", s.UserAgent}};
}

void from_json(const base::Json& j, StoredSession& s) {
  requireObject(j, "Session");
  s = StoredSession{};
  ReadMember(j, "BaseUrl", s.BaseUrl);
  ReadMember(j, "Token", s.Token);
  ReadMember(j, "OrgId", s.OrgId);
  ReadMember(j, "UserAgent", s.UserAgent);
}

void from_json(const base::Json& j, File& f) {
  requireObject(j, "file");
  f = File{};
  ReadMember(j, "id", f.ID);
  ReadMember(j, "url", f.URL);
  ReadMember(j, "token", f.Token);
  // Raw keeps the whole object, including keys not copied into named fields.
  f.Raw = j;
}

void to_json(base::OrderedJson& j, const DirEntry& e) {
  j = base::OrderedJson{{"name", e.Name}, {"path", e.Path}, {"type", e.Type}};
}

void to_json(base::OrderedJson& j, const Capabilities& c) {
  j = base::OrderedJson{
      {"Platform", c.Platform}, {"Version", c.Version},   {"Decoder", c.Decoder}, {"WatchFolders", c.WatchFolders},
      {"Import", c.Import},     {"DriverUI", c.DriverUI}, {"OCR", c.OCR},         {"PageViews", c.PageViews}};
}

void to_json(base::OrderedJson& j, const User& u) {
  j = base::OrderedJson{{"Name", u.Name}, {"Email", u.Email}, {"OrgID", u.OrgID}, {"BaseURL", u.BaseURL}};
}

}  // namespace quillpost::agent
