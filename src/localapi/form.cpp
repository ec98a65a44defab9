#include "src/localapi/form.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "sablekit/base/url.h"

namespace quillpost::localapi {
namespace {

// More parts than any page form has; bounds the work a hostile body can cause.
constexpr std::size_t kMaxParts = 256;
constexpr std::size_t kMaxPartHeader = 16 * 1024;
constexpr std::size_t kMaxBoundary = 70;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type; a=b; c=\"d\"": the lower-cased type and the parameters by lower-cased name. False when
// a parameter is malformed.
bool parseMediaType(std::string_view text, std::string& type, std::map<std::string, std::string>& params) {
  auto semi = text.find(';');
  type = lower(trim(text.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  std::string_view rest = text.substr(semi + 1);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) return true;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = lower(trim(rest.substr(0, eq)));
    rest = trim(rest.substr(eq + 1));
    std::string value;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash escapes only a special character: browsers send Windows paths unescaped.
        if (rest[i] == '\\' && i + 1 < rest.size() && isSpecial(rest[i + 1])) ++i;
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) return false;  // unterminated quote
      rest.remove_prefix(i + 1);
      rest = trim(rest);
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      auto end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (name.empty()) return false;
    params.emplace(std::move(name), std::move(value));
    if (!rest.empty()) rest.remove_prefix(1);  // the ";"
  }
}

// The last element of a sent file name (browsers on other systems may send a path); "." and ".."
// name no file.
std::string baseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

base::Result<Form> parseMultipart(std::string_view boundary, std::string_view body) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) return base::Fail("multipart: bad boundary");
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter starts the body or a line after a preamble.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return base::Fail("multipart: no parts");
    pos += delimiter.size();
  }

  Form form;
  for (std::size_t parts = 0;; ++parts) {
    // After a delimiter: "--" ends the body; otherwise blanks, then the line break.
    if (body.substr(pos).starts_with("--")) return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return base::Fail("multipart: malformed delimiter");
    pos += 2;
    if (parts == kMaxParts) return base::Fail("multipart: too many parts");

    std::size_t headEnd = body.substr(pos).starts_with("\r\n") ? pos : body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos || headEnd - pos > kMaxPartHeader) {
      return base::Fail("multipart: malformed part header");
    }
    std::string_view head = body.substr(pos, headEnd - pos);
    pos = headEnd + (headEnd == pos ? 2 : 4);

    std::string name, fileName;
    bool hasFileName = false;
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return base::Fail("multipart: malformed part header");
      if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string type;
      std::map<std::string, std::string> params;
      if (!parseMediaType(line.substr(colon + 1), type, params) || type != "form-data") {
        return base::Fail("multipart: malformed content disposition");
      }
      name = params["name"];
      if (auto it = params.find("filename"); it != params.end()) {
        fileName = baseName(it->second);
        hasFileName = !fileName.empty();
      }
    }

    std::size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return base::Fail("multipart: unterminated part");
    std::string_view data = body.substr(pos, end - pos);
    pos = end + delimiter.size();
    if (name.empty()) continue;  // not a form field
    if (hasFileName) {
      form.Files.push_back(FormFile{name, std::move(fileName), data});
    } else {
      form.Values.emplace(std::move(name), std::string(data));
    }
  }
}

bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

}  // namespace

std::string Form::Value(std::string_view name) const {
  auto it = Values.find(std::string(name));
  return it == Values.end() ? "" : it->second;
}

const FormFile* Form::File(std::string_view name) const {
  auto it = std::ranges::find_if(Files, [&](const FormFile& f) { return f.Field == name; });
  return it == Files.end() ? nullptr : &*it;
}

base::Result<Form> ParseForm(std::string_view contentType, std::string_view body) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!parseMediaType(contentType, type, params)) return base::Fail("malformed content type");
  if (type == "multipart/form-data") return parseMultipart(params["boundary"], body);
  Form form;
  if (type == "application/x-www-form-urlencoded") {
    base::URL url;
    url.raw_query = std::string(body);
    for (auto& [k, v] : url.Query()) form.Values.emplace(std::move(k), std::move(v));
  }
  return form;
}

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  using namespace std::string_view_literals;
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Signature, 11> signatures = {{
      {"%PDF-"sv, "application/pdf"sv},
      {"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      {"\xff\xd8\xff"sv, "image/jpeg"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"BM"sv, "image/bmp"sv},
      {"II*\0"sv, "image/tiff"sv},
      {"MM\0*"sv, "image/tiff"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x1f\x8b\x08"sv, "application/x-gzip"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
  }};
  for (const auto& s : signatures) {
    if (startsWith(data, s.prefix)) return std::string(s.type);
  }
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  bool binary = std::ranges::any_of(data, [](unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace quillpost::localapi
