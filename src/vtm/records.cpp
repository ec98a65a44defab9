#include "src/vtm/records.h"

namespace quillpost::vtm {

using sablekit::base::Json;
using sablekit::base::OrderedJson;

using sablekit::base::ReadMember;

std::vector<Barcode> DocType::AllBarcodes() const {
  std::vector<Barcode> all = Barcodes;
  if (Override) all.insert(all.end(), Override->Barcodes.begin(), Override->Barcodes.end());
  return all;
}

bool DocType::HasField(const std::string& id) const {
  for (const auto& f : Fields) {
    if (f.ID == id) return true;
  }
  return false;
}

void Document::SetValues(const std::map<std::string, std::string>& values) {
  for (const auto& [field, value] : values) {
    bool found = false;
    for (auto& v : Values) {
      if (v.Field == field) {
        v.Value = value;
        found = true;
      }
    }
    if (!found) Values.push_back(vtm::Value{field, value});
  }
}

void to_json(OrderedJson& j, const Field& v) { j = OrderedJson{{"id", v.ID}, {"label", v.Label}}; }
void from_json(const Json& j, Field& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "label", v.Label);
}

void to_json(OrderedJson& j, const Barcode& v) {
  j = OrderedJson{{"type", v.Type}, {"format", v.Format}};
  if (v.Ignore) j["ignore"] = true;
}
void from_json(const Json& j, Barcode& v) {
  ReadMember(j, "type", v.Type);
  ReadMember(j, "format", v.Format);
  ReadMember(j, "ignore", v.Ignore);
}

void to_json(OrderedJson& j, const DocType& v) {
  j = OrderedJson{{"id", v.ID},         {"name", v.Name},         {"code", v.Code},
                  {"fields", v.Fields}, {"barcodes", v.Barcodes}, {"folder_code", v.FolderCode}};
  if (v.Override) j["override"] = OrderedJson{{"barcodes", v.Override->Barcodes}};
}
void from_json(const Json& j, DocType& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "code", v.Code);
  ReadMember(j, "fields", v.Fields);
  ReadMember(j, "barcodes", v.Barcodes);
  ReadMember(j, "folder_code", v.FolderCode);
  if (auto it = j.find("override"); it != j.end() && !it->is_null()) {
    BarcodeOverride o;
    ReadMember(*it, "barcodes", o.Barcodes);
    v.Override = std::move(o);
  }
}

void to_json(OrderedJson& j, const Store& v) {
  j = OrderedJson{{"id", v.ID}, {"name", v.Name}, {"code", v.Code}, {"vars", v.Vars}};
}
void from_json(const Json& j, Store& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "code", v.Code);
  ReadMember(j, "vars", v.Vars);
}

void to_json(OrderedJson& j, const Folder& v) {
  j = OrderedJson{{"id", v.ID}, {"name", v.Name}, {"code", v.Code}, {"parent", v.Parent}};
}
void from_json(const Json& j, Folder& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "code", v.Code);
  ReadMember(j, "parent", v.Parent);
}

void to_json(OrderedJson& j, const Value& v) { j = OrderedJson{{"field", v.Field}, {"value", v.Value}}; }
void from_json(const Json& j, Value& v) {
  ReadMember(j, "field", v.Field);
  ReadMember(j, "value", v.Value);
}

void to_json(OrderedJson& j, const Document& v) {
  j = OrderedJson::object();
  if (v.ID != 0) j["id"] = v.ID;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (v.Type != 0) j["type"] = v.Type;
  if (v.Store != 0) j["store"] = v.Store;
  if (v.Folder != 0) j["folder"] = v.Folder;
  if (!v.FT.empty()) j["ft"] = v.FT;
  if (!v.Note.empty()) j["note"] = v.Note;
  if (v.AutoFill) j["auto_fill"] = true;
  if (!v.Values.empty()) j["values"] = v.Values;
}
void from_json(const Json& j, Document& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "type", v.Type);
  ReadMember(j, "store", v.Store);
  ReadMember(j, "folder", v.Folder);
  ReadMember(j, "ft", v.FT);
  ReadMember(j, "note", v.Note);
  ReadMember(j, "auto_fill", v.AutoFill);
  ReadMember(j, "values", v.Values);
}

void to_json(OrderedJson& j, const NewFolder& v) {
  j = OrderedJson{{"name", v.Name}};
  if (v.Parent > 0) j["parent"] = v.Parent;
}

void to_json(OrderedJson& j, const EmailAlertBody& v) { j = OrderedJson{{"Subject", v.Subject}, {"Body", v.Body}}; }

}  // namespace quillpost::vtm
