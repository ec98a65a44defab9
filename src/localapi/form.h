// The HTML form bodies a browser posts to the data port (multipart/form-data and URL-encoded),
// read as they arrive or whole, and content sniffing for files posted without a telling name.
// Input is untrusted: malformed bodies are errors, never partial reads past the end.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::localapi {

namespace base = sablekit::base;

// What a FormReader finds, in body order.
class FormSink {
 public:
  virtual ~FormSink() = default;
  // A text value, whole. `oversized`: longer than the reader's value limit; its bytes are left out.
  virtual void Value(std::string name, std::string value, bool oversized) = 0;
  // A file part begins: its bytes follow through FileData, in pieces, until the next event.
  virtual void FileBegin(std::string field, std::string fileName) = 0;
  virtual void FileData(std::string_view bytes) = 0;
};

// Reads a form body as it arrives, in pieces of any size, by its Content-Type: multipart/form-data
// (its boundary parameter required) or application/x-www-form-urlencoded; other types hold no
// fields. A part without a file name is a value; a file name that is empty after taking its last
// element makes it a value as well. What it keeps of the body at once is bounded: a part header
// (16 KiB), a value up to the limit given, and a few bytes that may begin a delimiter; file bytes
// pass straight through. Events may come before the body turns out malformed: only a successful
// Finish makes them a form.
class FormReader {
 public:
  // An error for a malformed content type or multipart boundary. Values longer than `maxValue`
  // are reported oversized; a url-encoded name longer than that is dropped with its value.
  static base::Result<FormReader> Open(std::string_view contentType, FormSink& sink,
                                       std::size_t maxValue = std::numeric_limits<std::size_t>::max());

  // The next bytes of the body. After an error the rest is ignored.
  void Feed(std::string_view bytes);
  // The end of the body: an error when the body is malformed.
  base::Result<void> Finish();

 private:
  enum class Kind { kNone, kMultipart, kURLEncoded };
  enum class State { kStart, kPreamble, kAfterDelimiter, kBlanks, kHeader, kData, kDone, kFailed };

  FormReader(Kind kind, std::string boundary, FormSink& sink, std::size_t maxValue);
  // Takes what it can of `in`; the number of bytes taken. The rest waits for more bytes.
  std::size_t multipart(std::string_view in);
  bool part(std::string_view head);  // a part header; false when malformed
  void partData(std::string_view bytes);
  void partEnd();
  void fail(std::string message);
  void urlEncoded(std::string_view in);
  void pairEnd();

  Kind kind_;
  FormSink* sink_;
  std::size_t maxValue_;
  std::string pending_;  // bytes not taken yet
  std::optional<base::Error> err_;

  // multipart
  std::string dash_;       // "--" boundary
  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::kStart;
  std::size_t parts_ = 0;
  std::size_t headerScanned_ = 0;  // of the pending part header, searched for its end
  enum class Part { kSkipped, kValue, kFile } part_ = Part::kSkipped;
  std::string name_;
  std::string value_;
  bool oversized_ = false;

  // url-encoded: the pair being read, its name and value unescaped as they come
  struct Unescaper {
    std::string out;
    std::size_t size = 0;  // unescaped bytes, also those not kept
    int escape = 0;        // hex digits still due after a "%"
    int high = 0;
    bool bad = false;
    void Put(char c, std::size_t keep);
    bool Done() const { return !bad && escape == 0; }
  };
  Unescaper key_, val_;
  bool inValue_ = false;
  bool pairEmpty_ = true;
};

// One file part of a multipart form.
struct FormFile {
  std::string Field;      // the part's form name
  std::string FileName;   // the last element of the sent file name, never "." or ".."
  std::string_view Data;  // within the parsed body: valid while the body is
};

// A parsed form: text values (several per name, in order) and file parts.
struct Form {
  std::multimap<std::string, std::string> Values;
  std::vector<FormFile> Files;

  // The first value of a name, or "".
  std::string Value(std::string_view name) const;
  // The first file part of a name, or nullptr.
  const FormFile* File(std::string_view name) const;
};

// A whole body read by a FormReader without limits; file parts stay within the body.
base::Result<Form> ParseForm(std::string_view contentType, std::string_view body);

// How many leading bytes SniffContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The MIME type of bytes by their leading signature, as browsers sniff: PDF, PNG, JPEG, GIF,
// BMP, WebP, TIFF, ZIP and gzip; then "text/plain; charset=utf-8" when no byte is binary, else
// "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace quillpost::localapi
