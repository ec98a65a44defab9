// The watched folders as a paired browser configures them: the JSON text of the user setting
// "Config", an object {"WatchConfigs": [...]}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/json.h"

namespace quillpost::watch {

// The attempt limit when a folder gives none.
inline constexpr int kDefaultMaxAttempts = 20;

// One watched folder.
struct Config {
  std::string Path;               // "path": watched recursively; empty entries are ignored
  std::string Filter;             // "filter": RE2 pattern a file's full path must contain a match of
  std::int64_t SetStore = 0;      // "setStore"
  std::int64_t SetForm = 0;       // "setForm"
  std::int64_t ErrorFolder = 0;   // "errorFolder"
  bool SyncDir = false;           // "syncDir"
  bool OpenOnSync = false;        // "openOnSync"
  bool DeleteOnSync = false;      // "deleteOnSync"
  bool AppendSameFile = false;    // "appendSameFile"
  bool ExtractPdfText = false;    // "extractPdfText"
  bool DecodeBarcode = false;     // "decodeBarcode": first page only
  bool DecodeBarcodes = false;    // "decodeBarcodes": every page, split by barcode
  bool CreateShortcut = false;    // "createShortcut"
  std::int64_t MaxAttempts = 0;   // "maxAttempts"; 0 or less means kDefaultMaxAttempts
  bool AlertMaxAttempts = false;  // "alertMaxAttempts"

  // MaxAttempts with the default applied.
  std::int64_t AttemptLimit() const { return MaxAttempts > 0 ? MaxAttempts : kDefaultMaxAttempts; }
};

// A whole number sent as a JSON number or as a string (quotes inside the string are stripped);
// null, "" and anything that is not a decimal 64-bit integer (a fraction, a word, true) give 0.
std::int64_t ParseID(const sablekit::base::Json& value);

// Throws the JSON library's type error for a value of the wrong kind (a flag that is no boolean).
void from_json(const sablekit::base::Json& j, Config& c);

// The folders of a "Config" text; empty text or text that does not decode gives no folders.
std::vector<Config> ParseConfigs(std::string_view text);

}  // namespace quillpost::watch
