#include "src/scan/scan.h"

#include <limits>

namespace quillpost::scan {

const base::Error& NotFound() {
  static const base::Error e("scanner not found");
  return e;
}

const base::Error& Busy() {
  static const base::Error e("scanner is busy");
  return e;
}

const base::Error& NoPaper() {
  static const base::Error e("no paper in the document feeder");
  return e;
}

const base::Error& NotSupported() {
  static const base::Error e("scanning is not supported on this platform");
  return e;
}

Settings Settings::Merge(const Settings& other) const {
  Settings s = *this;
  if (s.Source.empty()) s.Source = other.Source;
  if (!s.Duplex.has_value()) s.Duplex = other.Duplex;
  if (s.DPI == 0) s.DPI = other.DPI;
  if (s.PixelType.empty()) s.PixelType = other.PixelType;
  if (s.Size.empty()) s.Size = other.Size;
  if (s.Threshold == 0) s.Threshold = other.Threshold;
  if (s.BitDepthReduction.empty()) s.BitDepthReduction = other.BitDepthReduction;
  return s;
}

namespace {

[[noreturn]] void typeError(const base::Json& j, const std::string& what) {
  throw base::Json::type_error::create(302, what, &j);
}

void requireObject(const base::Json& j, const char* record) {
  if (!j.is_object()) typeError(j, std::string(record) + " must be a JSON object");
}

using base::Member;
using base::ReadMember;

// A whole number that fits an int; a fraction or a number out of range is refused.
void readInt(const base::Json& j, const char* key, int& field) {
  const base::Json* v = Member(j, key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        field = static_cast<int>(u);
        return;
      }
    } else {
      auto i = v->get<std::int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        field = static_cast<int>(i);
        return;
      }
    }
  }
  typeError(*v, std::string(key) + " must be a whole number");
}

}  // namespace

void to_json(base::OrderedJson& j, const Device& d) {
  j = base::OrderedJson{{"Id", d.Id}, {"Name", d.Name}};
  if (!d.TwainDriver.empty()) j["TwainDriver"] = d.TwainDriver;
}

void from_json(const base::Json& j, Device& d) {
  requireObject(j, "device");
  ReadMember(j, "Id", d.Id);
  ReadMember(j, "Name", d.Name);
  ReadMember(j, "TwainDriver", d.TwainDriver);
}

void to_json(base::OrderedJson& j, const Prop& p) {
  j = base::OrderedJson{{"Id", p.Id}, {"Name", p.Name}};
  if (p.ForItem) j["ForItem"] = true;
  if (p.ReadOnly) j["ReadOnly"] = true;
  j["Value"] = base::OrderedJson(p.Value);
  if (!p.Options.empty()) {
    auto& options = j["Options"] = base::OrderedJson::array();
    for (const auto& o : p.Options) options.push_back(base::OrderedJson(o));
  }
}

void from_json(const base::Json& j, Prop& p) {
  requireObject(j, "property");
  ReadMember(j, "Id", p.Id);
  ReadMember(j, "Name", p.Name);
  ReadMember(j, "ForItem", p.ForItem);
  ReadMember(j, "ReadOnly", p.ReadOnly);
  if (auto it = j.find("Value"); it != j.end()) p.Value = *it;
  ReadMember(j, "Options", p.Options);
}

void to_json(base::OrderedJson& j, const Settings& s) {
  j = base::OrderedJson::object();
  if (!s.Source.empty()) j["Source"] = s.Source;
  if (s.Duplex.has_value()) j["Duplex"] = *s.Duplex;
  if (s.DPI != 0) j["DPI"] = s.DPI;
  if (!s.PixelType.empty()) j["PixelType"] = s.PixelType;
  if (!s.Size.empty()) j["Size"] = s.Size;
  if (s.Threshold != 0) j["Threshold"] = s.Threshold;
  if (!s.BitDepthReduction.empty()) j["BitDepthReduction"] = s.BitDepthReduction;
}

void from_json(const base::Json& j, Settings& s) {
  requireObject(j, "settings");
  ReadMember(j, "Source", s.Source);
  if (const base::Json* v = Member(j, "Duplex")) s.Duplex = v->get<bool>();
  readInt(j, "DPI", s.DPI);
  ReadMember(j, "PixelType", s.PixelType);
  ReadMember(j, "Size", s.Size);
  ReadMember(j, "Threshold", s.Threshold);
  ReadMember(j, "BitDepthReduction", s.BitDepthReduction);
}

}  // namespace quillpost::scan
