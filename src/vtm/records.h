// The document side's records as the server's REST API exchanges them. Records are written as
// base::OrderedJson with their keys in the order listed here, so the server receives the same
// bytes every time; reading takes keys in any order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/json.h"

namespace quillpost::vtm {

struct Field {
  std::string ID;     // "id"
  std::string Label;  // "label"
};

struct Barcode {
  std::string Type;     // "type"
  std::string Format;   // "format": barcode rule expressions, one per line
  bool Ignore = false;  // "ignore", left out when false
};

struct BarcodeOverride {
  std::vector<Barcode> Barcodes;  // "barcodes"
};

struct DocType {
  std::int64_t ID = 0;                      // "id"
  std::string Name;                         // "name"
  std::string Code;                         // "code"
  std::vector<Field> Fields;                // "fields"
  std::vector<Barcode> Barcodes;            // "barcodes"
  std::string FolderCode;                   // "folder_code"
  std::optional<BarcodeOverride> Override;  // "override", left out when none

  // The type's own barcode definitions followed by the override's.
  std::vector<Barcode> AllBarcodes() const;
  bool HasField(const std::string& id) const;
};

struct Store {
  std::int64_t ID = 0;                      // "id"
  std::string Name;                         // "name"
  std::string Code;                         // "code"
  std::map<std::string, std::string> Vars;  // "vars"
};

struct Folder {
  std::int64_t ID = 0;      // "id"
  std::string Name;         // "name"
  std::string Code;         // "code"
  std::int64_t Parent = 0;  // "parent": 0 for a top-level folder
};

struct Value {
  std::string Field;  // "field": a Field's id
  std::string Value;  // "value"
};

// Every key is left out when its value is empty.
struct Document {
  std::int64_t ID = 0;             // "id"
  std::string Name;                // "name": the title
  std::int64_t Type = 0;           // "type": document type id
  std::int64_t Store = 0;          // "store": store id
  std::int64_t Folder = 0;         // "folder": folder id
  std::string FT;                  // "ft": full text as tokens
  std::string Note;                // "note"
  bool AutoFill = false;           // "auto_fill"
  std::vector<vtm::Value> Values;  // "values"

  // Sets every existing value of each field; a field without one gets a new value appended.
  void SetValues(const std::map<std::string, std::string>& values);
};

// The body that creates a folder.
struct NewFolder {
  std::string Name;         // "name"
  std::int64_t Parent = 0;  // "parent", left out unless above 0 (a top-level folder)
};

// The body of an e-mail alert request.
struct EmailAlertBody {
  std::string Subject;  // "Subject"
  std::string Body;     // "Body"
};

// Decoding is lenient about missing keys and nulls; a value of the wrong kind throws the JSON
// library's type error, which the client turns into an error value.
void to_json(sablekit::base::OrderedJson& j, const Field& v);
void from_json(const sablekit::base::Json& j, Field& v);
void to_json(sablekit::base::OrderedJson& j, const Barcode& v);
void from_json(const sablekit::base::Json& j, Barcode& v);
void to_json(sablekit::base::OrderedJson& j, const DocType& v);
void from_json(const sablekit::base::Json& j, DocType& v);
void to_json(sablekit::base::OrderedJson& j, const Store& v);
void from_json(const sablekit::base::Json& j, Store& v);
void to_json(sablekit::base::OrderedJson& j, const Folder& v);
void from_json(const sablekit::base::Json& j, Folder& v);
void to_json(sablekit::base::OrderedJson& j, const Value& v);
void from_json(const sablekit::base::Json& j, Value& v);
void to_json(sablekit::base::OrderedJson& j, const Document& v);
void from_json(const sablekit::base::Json& j, Document& v);
void to_json(sablekit::base::OrderedJson& j, const NewFolder& v);
void to_json(sablekit::base::OrderedJson& j, const EmailAlertBody& v);

}  // namespace quillpost::vtm
