// The agent's road to scanners: the back-end interface, the records that travel through it, the
// errors every back end shares, and the merge of scanner settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"

namespace quillpost::scan {

namespace base = sablekit::base;

// The shared errors. Back ends return these very values; callers recognise them with Is, also
// through wraps, never by their text.
const base::Error& NotFound();      // "scanner not found"
const base::Error& Busy();          // "scanner is busy"
const base::Error& NoPaper();       // "no paper in the document feeder"
const base::Error& NotSupported();  // "scanning is not supported on this platform"

// One scanner. JSON: "Id", "Name", "TwainDriver" (left out when empty).
struct Device {
  std::string Id;           // WIA device id, "tw-"/"tw64-" + the TWAIN helper's id, or "fake-dir"
  std::string Name;         // display name
  std::string TwainDriver;  // the TWAIN driver the scanner has or wants
};

// One scanner property. JSON: "Id", "Name", "ForItem" and "ReadOnly" (left out when false),
// "Value", "Options" (left out when empty).
struct Prop {
  std::string Id;
  std::string Name;
  bool ForItem = false;  // a property of the scanner's first item rather than of the device
  bool ReadOnly = false;
  base::Json Value;
  std::vector<base::Json> Options;  // allowed values, where known
};

// Settings for one scan. JSON keys are the field names, in this order; every key is left out when
// its value is empty (empty text, absent Duplex, zero number).
struct Settings {
  std::string Source;
  std::optional<bool> Duplex;  // absent: the caller did not say, which is not the same as false
  int DPI = 0;                 // 0: not stated
  std::string PixelType;
  std::string Size;
  double Threshold = 0;
  std::string BitDepthReduction;

  // A copy of these settings with every empty field taken from `other`.
  Settings Merge(const Settings& other) const;

  bool operator==(const Settings&) const = default;
};

// One delivered page. The back ends fill Path and leave Data empty; the receiver reads the file
// before the page callback returns, since the back end may delete it right after.
struct Page {
  int Index = 0;  // from 0, in page order
  std::filesystem::path Path;
  std::string Data;
  bool AutoCrop = false;  // crop the page to its content first
};

using PageFunc = std::function<void(const Page&)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::vector<Device>> List(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Prop>> Props(const base::Context& ctx, const std::string& id) = 0;
  // Scans until the pages run out, the context ends or Stop is called; onPage gets each page in
  // order on the scanning thread, and the scan waits for it to return.
  virtual base::Result<void> Scan(const base::Context& ctx, const std::string& id, const Settings& settings,
                                  const PageFunc& onPage) = 0;
  virtual base::Result<void> Stop(const std::string& id) = 0;
  // The agent is stopping: the device's running scan ends as soon as the device lets it, the page
  // under way is cut short or dropped, and no page is delivered after Abort returns. It never
  // waits for the device. A back end that cannot cut a page does what Stop does.
  virtual base::Result<void> Abort(const std::string& id) { return Stop(id); }
};

// JSON forms. Records are written as base::OrderedJson with their keys in the order listed above,
// so peers receive the same bytes every time. Decoding takes keys in any order, missing and null
// members as empty, and throws nlohmann's type_error for a member of the wrong type.
void to_json(base::OrderedJson& j, const Device& d);
void from_json(const base::Json& j, Device& d);
void to_json(base::OrderedJson& j, const Prop& p);
void from_json(const base::Json& j, Prop& p);
void to_json(base::OrderedJson& j, const Settings& s);
void from_json(const base::Json& j, Settings& s);

}  // namespace quillpost::scan
