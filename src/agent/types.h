// The records the agent shares with the components that talk to paired peers: scan requests as
// peers send them, page results as peers receive them, the signed-in user, registered files and
// the capabilities, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"

namespace quillpost::agent {

namespace base = sablekit::base;

// A number a peer may send as a JSON number or as a numeric string. Peer input never causes
// undefined behaviour: values that are not finite or whose magnitude exceeds kMaxMagnitude count
// as not a number (0), and the integer conversions saturate.
class Number {
 public:
  static constexpr double kMaxMagnitude = 1e15;

  Number() = default;
  // Out-of-range and non-finite values become 0.
  explicit Number(double v);

  double Value() const { return v_; }
  // Truncated toward zero (2.9 → 2, -2.9 → -2), clamped to the range of int.
  int Int() const;
  std::int64_t Int64() const;

  bool operator==(const Number&) const = default;

 private:
  double v_ = 0;
};

// Parses a decimal floating-point text after trimming white space; 0 when it is empty, does not
// parse whole, or is out of range.
Number ParseNumber(std::string_view text);

// The signed-in user; all fields empty means signed out.
struct User {
  std::string Name;
  std::string Email;  // non-empty means signed in
  std::string OrgID;
  std::string BaseURL;  // the session's server origin

  bool operator==(const User&) const = default;
};

// The remembered sign-in, stored as JSON text under the settings key "Session".
struct StoredSession {
  std::string BaseUrl;
  std::string Token;
  std::string OrgId;
  std::string UserAgent;  // the signing-in browser's, for information only
};

// An error whose text is shown to the user as it stands. Find it with error.As<UserError>().
struct UserError : base::ErrorDetail {
  std::string Message;

  static base::Error Make(std::string message);
};

// The device part of a scan request.
struct ScanOption {
  std::string PixelType;
  std::string BitDepthReduction;
  Number Threshold;
  std::string Size;
  Number MaxWidth;  // carried for the peers; unused here
  Number DPI;
  std::string BarcodeEffort;  // "fast", "standard", "thorough"; anything else is "standard"
  bool Enforce = false;       // the request's device settings win over the saved ones
};

// A scan request as a paired peer sends it. JSON keys are the field names.
struct ScanOptions {
  std::string OrgId;
  std::string BaseUrl;
  std::string Token;
  std::string Scanner;
  std::string Mode;  // "first": barcodes on the first page only
  std::string Size;
  bool AutoRotate = false;
  bool WithOCR = false;
  bool UseBase64 = false;
  bool DirectUpload = false;
  bool AutoCrop = false;
  std::vector<std::string> Barcodes;
  agent::ScanOption ScanOption;
  Number BlankThreshold;
};

// One page's result as peers receive it.
struct ImageResult {
  std::string Url;
  std::string Text;
  std::string Key;
  std::string Token;
  std::vector<std::string> Barcodes;  // "Type:Text"
  std::string Content;                // inline image bytes (Base64 in JSON)
  int StdDev = 0;
  std::int64_t FileID = 0;
  std::string BarcodeMiss;

  bool operator==(const ImageResult&) const = default;
};

// One delivered page; never serialised.
struct Page {
  int Index = 0;
  ImageResult Result;
  std::string JPEG;
};

// A file registered on the server. JSON: "id", "url", "token"; Raw is the whole answer.
struct File {
  std::int64_t ID = 0;
  std::string URL;
  std::string Token;
  base::Json Raw;
};

// One folder-listing entry. JSON: "name", "path", "type" ("folder" or "file").
struct DirEntry {
  std::string Name;
  std::string Path;
  std::string Type;

  bool operator==(const DirEntry&) const = default;
};

// What the agent can do. JSON keys are the field names.
struct Capabilities {
  std::string Platform;
  std::string Version;
  std::string Decoder;
  bool WatchFolders = false;
  bool Import = false;
  bool DriverUI = false;
  bool OCR = false;
  bool PageViews = false;
};

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

// JSON forms. Decoders take keys in any order, missing and null members as empty, and throw
// nlohmann's type_error for a member of the wrong kind (a Number that is neither a number, a
// string nor null included).
void from_json(const base::Json& j, Number& n);
void to_json(base::Json& j, const Number& n);
void from_json(const base::Json& j, ScanOption& o);
void from_json(const base::Json& j, ScanOptions& o);
void to_json(base::OrderedJson& j, const ImageResult& r);
void to_json(base::Json& j, const StoredSession& s);
void from_json(const base::Json& j, StoredSession& s);
void from_json(const base::Json& j, File& f);
void to_json(base::OrderedJson& j, const DirEntry& e);
void to_json(base::OrderedJson& j, const Capabilities& c);
void to_json(base::OrderedJson& j, const User& u);

}  // namespace quillpost::agent
