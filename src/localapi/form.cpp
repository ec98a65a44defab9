/*
 * Parses HTML form bodies, either URL-encoded or multipart/form-data, and can take them in pieces.
 * FormReader::Open reads the content type and picks the kind of body. Feed takes each chunk and
 * reports every value and file part to a FormSink as soon as it is complete. Finish reports a body
 * that was cut off. ParseForm puts the whole parse in one call by collecting into a Form through
 * Collector. SniffContentType guesses a media type from a file's leading bytes.
 */
#include "src/localapi/form.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quillpost::localapi {
namespace {

// More parts than any page form has; bounds the work a hostile body can cause.
constexpr std::size_t kMaxParts = 256;
// A part whose header block runs past this many bytes fails instead of being buffered further.
constexpr std::size_t kMaxPartHeader = 16 * 1024;
// Open rejects a boundary parameter longer than this.
constexpr std::size_t kMaxBoundary = 70;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Used only to decide whether a backslash inside a quoted parameter escapes the next character.
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Strips only spaces and tabs; CR and LF are kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type; a=b; c=\"d\"": the lower-cased type and the parameters by lower-cased name. False when
// a parameter is malformed.
bool parseMediaType(std::string_view text, std::string& type, std::map<std::string, std::string>& params) {
  // For example, "Multipart/Form-Data; Boundary=xyz" gives type "multipart/form-data" and params
  // {boundary: "xyz"}. With no ";" the whole text is the type and params is left as it was.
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
      // After a closing quote only ";" or the end may follow, so `a="b"c` fails.
      if (!rest.empty() && rest.front() != ';') return false;
    } else {
      auto end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      // The ";" is kept in rest so that the step below drops it the same way for both value forms.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (name.empty()) return false;
    // emplace keeps the first value when a parameter name repeats.
    params.emplace(std::move(name), std::move(value));
    if (!rest.empty()) rest.remove_prefix(1);  // the ";"
  }
}

// The last element of a sent file name (browsers on other systems may send a path); "." and ".."
// name no file.
std::string baseName(std::string_view name) {
  // "C:\dir\a.txt" gives "a.txt"; "dir/" gives "", which part() treats as having no file name.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many of the last bytes must wait because they may begin `token`: from the first CR among
// its length less one.
std::size_t mayBegin(std::string_view in, std::string_view token) {
  // The token must begin with CR. With delimiter "\r\n--b" and input "abc\r\n-", the tail is
  // "c\r\n-" and its CR sits at 1, so 3 bytes wait. Taking the first CR may hold back more bytes
  // than needed, but never fewer.
  std::size_t tail = std::min(in.size(), token.size() - 1);
  auto cr = in.substr(in.size() - tail).find('\r');
  return cr == std::string_view::npos ? 0 : tail - cr;
}

// A form whole, its file parts within the body.
class Collector final : public FormSink {
 public:
  explicit Collector(Form& form) : form_(form) {}
  // Only the first value of a repeated name is kept. The oversized flag is dropped, so an
  // oversized value is stored as an empty string.
  void Value(std::string name, std::string value, bool) override {
    form_.Values.emplace(std::move(name), std::move(value));
  }
  // FileData writes to Files.back(), so it relies on FileBegin having come first for each file
  // part.
  void FileBegin(std::string field, std::string fileName) override {
    form_.Files.push_back(FormFile{std::move(field), std::move(fileName), {}});
  }
  // Fed the whole body at once, the reader hands each part's bytes over as one piece of it.
  void FileData(std::string_view bytes) override { form_.Files.back().Data = bytes; }

 private:
  Form& form_;
};

bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

}  // namespace

// A missing field and an empty value both give "".
std::string Form::Value(std::string_view name) const {
  auto it = Values.find(std::string(name));
  return it == Values.end() ? "" : it->second;
}

const FormFile* Form::File(std::string_view name) const {
  // Returns the first file part sent under that field name.
  auto it = std::ranges::find_if(Files, [&](const FormFile& f) { return f.Field == name; });
  return it == Files.end() ? nullptr : &*it;
}

base::Result<Form> ParseForm(std::string_view contentType, std::string_view body) {
  Form form;
  Collector collector(form);
  // Uses Open's default value limit.
  auto reader = FormReader::Open(contentType, collector);
  if (!reader) return base::Fail(reader.error());
  reader->Feed(body);
  if (auto r = reader->Finish(); !r) return base::Fail(r.error());
  return form;
}

// dash_ may open the body itself. Later delimiters carry the CRLF before them, so that line break
// is never counted as part data.
FormReader::FormReader(Kind kind, std::string boundary, FormSink& sink, std::size_t maxValue)
    : kind_(kind), sink_(&sink), maxValue_(maxValue), dash_("--" + boundary), delimiter_("\r\n" + dash_) {}

base::Result<FormReader> FormReader::Open(std::string_view contentType, FormSink& sink, std::size_t maxValue) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!parseMediaType(contentType, type, params)) return base::Fail("malformed content type");
  if (type == "multipart/form-data") {
    // operator[] inserts an empty entry when no boundary was given, and the empty check below then
    // rejects it.
    const std::string& boundary = params["boundary"];
    if (boundary.empty() || boundary.size() > kMaxBoundary) return base::Fail("multipart: bad boundary");
    return FormReader(Kind::kMultipart, boundary, sink, maxValue);
  }
  // For any other type the reader is kNone: Feed ignores the bytes and Finish succeeds with no
  // values.
  return FormReader(type == "application/x-www-form-urlencoded" ? Kind::kURLEncoded : Kind::kNone, "", sink, maxValue);
}

// multipart() returns how many bytes it consumed. The rest is kept in pending_ and parsed again,
// ahead of the next chunk.
void FormReader::Feed(std::string_view bytes) {
  if (err_) return;
  if (kind_ == Kind::kURLEncoded) return urlEncoded(bytes);
  if (kind_ != Kind::kMultipart) return;
  // Bytes are read where they lie; only what must wait for more is copied.
  if (pending_.empty()) {
    pending_.assign(bytes.substr(multipart(bytes)));
  } else {
    pending_.append(bytes);
    pending_.erase(0, multipart(pending_));
  }
}

base::Result<void> FormReader::Finish() {
  // The last pair has no "&" after it, so it is flushed here.
  if (kind_ == Kind::kURLEncoded) pairEnd();
  if (kind_ == Kind::kMultipart && !err_) {
    // Names the state the body stopped in. Only kDone, or an earlier failure, counts as a complete
    // body.
    switch (state_) {
      case State::kStart:
      case State::kPreamble:
        fail("multipart: no parts");
        break;
      case State::kAfterDelimiter:
      case State::kBlanks:
        fail("multipart: malformed delimiter");
        break;
      case State::kHeader:
        fail("multipart: malformed part header");
        break;
      case State::kData:
        fail("multipart: unterminated part");
        break;
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  if (err_) return base::Fail(*err_);
  return {};
}

// Once failed, multipart() consumes every input and Feed ignores later chunks.
void FormReader::fail(std::string message) {
  err_ = base::Error(std::move(message));
  state_ = State::kFailed;
}

// Each case either moves pos forward and changes state, which loops again, or returns the number
// of bytes consumed. Bytes it does not consume must be offered again with more data.
std::size_t FormReader::multipart(std::string_view in) {
  std::size_t pos = 0;
  for (;;) {
    std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::kStart:
        // The first delimiter starts the body or a line after a preamble.
        if (rest.size() < dash_.size() && std::string_view(dash_).starts_with(rest)) return pos;
        if (rest.starts_with(dash_)) {
          pos += dash_.size();
          state_ = State::kAfterDelimiter;
        } else {
          // Anything else is a preamble. It ends only at delimiter_, so the first delimiter after
          // a preamble must begin a line.
          state_ = State::kPreamble;
        }
        break;
      case State::kPreamble: {
        auto at = rest.find(delimiter_);
        if (at == std::string_view::npos) return in.size() - mayBegin(rest, delimiter_);
        pos += at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter:
        // "--" ends the body; otherwise blanks, then the line break.
        if (rest.empty() || rest == "-") return pos;
        if (rest.starts_with("--")) {
          state_ = State::kDone;
          return in.size();
        }
        state_ = State::kBlanks;
        break;
      case State::kBlanks: {
        auto text = rest.find_first_not_of(" \t");
        // All blanks are consumed and the state stays kBlanks.
        if (text == std::string_view::npos) return in.size();
        pos += text;
        rest.remove_prefix(text);
        // A lone CR waits for its LF.
        if (rest == "\r") return pos;
        if (!rest.starts_with("\r\n")) {
          fail("multipart: malformed delimiter");
          return in.size();
        }
        pos += 2;
        // The limit counts every part, including skipped ones.
        if (parts_ == kMaxParts) {
          fail("multipart: too many parts");
          return in.size();
        }
        ++parts_;
        headerScanned_ = 0;
        state_ = State::kHeader;
        break;
      }
      case State::kHeader: {
        // Two bytes are enough to see an empty header block, which is an immediate CRLF.
        if (rest.size() < 2) return pos;
        std::string_view head;
        if (rest.starts_with("\r\n")) {
          pos += 2;
        } else {
          auto end = rest.find("\r\n\r\n", headerScanned_);
          if (end == std::string_view::npos && rest.size() < kMaxPartHeader + 4) {
            // The next search restarts 3 bytes before the end, so a terminator split across chunks
            // is still found. For example, with 10 buffered bytes ending "\r\n\r", the search
            // resumes at 7.
            headerScanned_ = rest.size() - std::min<std::size_t>(rest.size(), 3);
            return pos;
          }
          // kMaxPartHeader + 4 bytes with no terminator leaves room for no header of allowed
          // length.
          if (end == std::string_view::npos || end > kMaxPartHeader) {
            fail("multipart: malformed part header");
            return in.size();
          }
          head = rest.substr(0, end);
          pos += end + 4;
        }
        // When part() fails, the whole input is consumed.
        if (!part(head)) return in.size();
        state_ = State::kData;
        break;
      }
      case State::kData: {
        auto end = rest.find(delimiter_);
        if (end == std::string_view::npos) {
          std::size_t ready = rest.size() - mayBegin(rest, delimiter_);
          // Passes on every byte that cannot begin a delimiter, so part data is never buffered
          // whole.
          partData(rest.substr(0, ready));
          return pos + ready;
        }
        // The CRLF before the boundary belongs to the delimiter, not to the data.
        partData(rest.substr(0, end));
        partEnd();
        pos += end + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kFailed:
        return in.size();
    }
  }
}

// Reads only Content-Disposition lines, and a later one overrides an earlier one's name. A part
// with no name is skipped. A filename that reduces to nothing makes the part a plain value.
bool FormReader::part(std::string_view head) {
  std::string name, fileName;
  bool hasFileName = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      fail("multipart: malformed part header");
      return false;
    }
    // Other headers, such as a part's Content-Type, are ignored.
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string type;
    std::map<std::string, std::string> params;
    if (!parseMediaType(line.substr(colon + 1), type, params) || type != "form-data") {
      fail("multipart: malformed content disposition");
      return false;
    }
    name = params["name"];
    if (auto it = params.find("filename"); it != params.end()) {
      fileName = baseName(it->second);
      hasFileName = !fileName.empty();
    }
  }
  if (name.empty()) {
    part_ = Part::kSkipped;  // not a form field
  } else if (hasFileName) {
    part_ = Part::kFile;
    sink_->FileBegin(std::move(name), std::move(fileName));
  } else {
    part_ = Part::kValue;
    name_ = std::move(name);
    value_.clear();
    oversized_ = false;
  }
  return true;
}

void FormReader::partData(std::string_view bytes) {
  if (bytes.empty()) return;
  if (part_ == Part::kFile) {
    sink_->FileData(bytes);
  } else if (part_ == Part::kValue && !oversized_) {
    // value_ never grows past maxValue_, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 3 more bytes set oversized, drop the value and ignore the rest of the part.
    if (bytes.size() > maxValue_ - value_.size()) {
      oversized_ = true;
      value_ = std::string();
    } else {
      value_.append(bytes);
    }
  }
}

void FormReader::partEnd() {
  // The part is reset to skipped, so no later data can attach to it.
  if (part_ == Part::kValue) sink_->Value(std::move(name_), std::exchange(value_, std::string()), oversized_);
  part_ = Part::kSkipped;
}

// escape counts the hex digits still due: "%4a" sets 2, stores high 4, then yields byte 0x4A. size
// counts every decoded byte, even past keep, so callers can detect overflow while out holds at
// most keep bytes.
void FormReader::Unescaper::Put(char c, std::size_t keep) {
  if (bad) return;
  if (escape > 0) {
    int v = hexValue(c);
    if (v < 0) {
      bad = true;
      return;
    }
    if (--escape == 1) {
      high = v;
      return;
    }
    c = static_cast<char>(high * 16 + v);
  } else if (c == '%') {
    escape = 2;
    return;
  } else if (c == '+') {
    c = ' ';
  }
  if (size++ < keep) out.push_back(c);
}

// Pairs split at "&", a name and a value at the first "="; a pair that does not unescape is left
// out, as the URL parser does.
void FormReader::urlEncoded(std::string_view in) {
  for (char c : in) {
    if (c == '&') {
      pairEnd();
    } else if (!inValue_ && c == '=') {
      inValue_ = true;
      pairEmpty_ = false;
    } else {
      (inValue_ ? val_ : key_).Put(c, maxValue_);
      pairEmpty_ = false;
    }
  }
}

void FormReader::pairEnd() {
  // Empty pairs, as in "&&", are skipped. An oversized value is sent empty with the flag set.
  if (!pairEmpty_ && key_.Done() && val_.Done() && key_.size <= maxValue_) {
    const bool oversized = val_.size > maxValue_;
    sink_->Value(std::move(key_.out), oversized ? std::string() : std::move(val_.out), oversized);
  }
  key_ = {};
  val_ = {};
  inValue_ = false;
  pairEmpty_ = true;
}

std::string SniffContentType(std::string_view data) {
  // Only the first kSniffLength bytes are examined. Prefixes are checked in table order and the
  // first match wins.
  data = data.substr(0, kSniffLength);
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
  // Bytes 8 to 13 are compared, so at least 14 bytes are needed.
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  bool binary = std::ranges::any_of(data, [](unsigned char c) {
    // Tab, LF, FF, CR, ESC and bytes above 0x1F count as text, so UTF-8 passes. Empty data is
    // reported as text.
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace quillpost::localapi
