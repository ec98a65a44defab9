// The HTML form bodies a browser posts to the data port (multipart/form-data and URL-encoded),
// and content sniffing for files posted without a telling name. Input is untrusted: malformed
// bodies are errors, never partial reads past the end.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::localapi {

namespace base = sablekit::base;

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

// Parses a body by its Content-Type: multipart/form-data (its boundary parameter required) or
// application/x-www-form-urlencoded. Other types give an empty form. A part without a file name
// is a value; a file name that is empty after taking its last element makes it a value as well.
base::Result<Form> ParseForm(std::string_view contentType, std::string_view body);

// The MIME type of bytes by their leading signature, as browsers sniff: PDF, PNG, JPEG, GIF,
// BMP, WebP, TIFF, ZIP and gzip; then "text/plain; charset=utf-8" when no byte is binary, else
// "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace quillpost::localapi
