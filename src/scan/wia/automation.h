// The automation objects the WIA back end talks to, as small interfaces: a device manager, its
// device infos, properties by number, the first item of a device, and one transfer per page.
// Every call may fail; a transfer failure carries the device's error code as a ComError.
// Implementations are used from one thread at a time (the back end's own thread); only
// Item::Cancel comes from others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::scan::wia {

namespace base = sablekit::base;

// A property value as automation hands it over: nothing (empty, or of a kind with no plain form),
// a flag, a whole number, a real number or text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// The code a failed automation call reports, directly or in its exception information.
struct ComError : base::ErrorDetail {
  std::uint32_t code = 0;
  std::uint32_t exceptionCode = 0;
};
// An error that carries these codes.
base::Error ComFailure(std::string message, std::uint32_t code, std::uint32_t exceptionCode = 0);
// True when the error, or one it wraps, carries `code` in either place.
bool HasCode(const base::Error& e, std::uint32_t code);

// The document feeder is empty.
inline constexpr std::uint32_t kPaperEmpty = 0x80210003;
// A failure with no more specific code.
inline constexpr std::uint32_t kGeneralError = 0x80210001;
// Paper is jammed in the document feeder.
inline constexpr std::uint32_t kPaperJam = 0x8021000A;
// The scanner's cover is open.
inline constexpr std::uint32_t kCoverOpen = 0x80210016;
// The device is busy.
inline constexpr std::uint32_t kDeviceBusy = 0x80210006;
// The transfer format of JPEG pages.
inline constexpr const char* kFormatJPEG = "{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}";

// Property numbers the back end reads or writes.
inline constexpr int kDocumentHandlingCapabilities = 3086;
inline constexpr int kDocumentHandlingSelect = 3088;
inline constexpr int kPages = 3096;
inline constexpr int kDepth = 4104;
inline constexpr int kCurrentIntent = 6146;
inline constexpr int kHorizontalResolution = 6147;
inline constexpr int kVerticalResolution = 6148;

// Document handling values and intents.
inline constexpr int kFeeder = 1;
inline constexpr int kFlatbed = 2;
inline constexpr int kDuplex = 4;
inline constexpr int kIntentColor = 1;
inline constexpr int kIntentGray = 2;
inline constexpr int kIntentText = 4;

// The values a property takes, as the device describes them (its sub type): a list, a range with
// a step, or neither when it says nothing.
struct ValueRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::int64_t Step = 1;
};
struct SubTypeValues {
  std::vector<std::int64_t> List;
  std::optional<ValueRange> Range;
};

class Property {
 public:
  virtual ~Property() = default;
  virtual base::Result<int> PropertyID() = 0;
  virtual base::Result<std::string> Name() = 0;
  virtual base::Result<bool> IsReadOnly() = 0;
  virtual base::Result<Value> Get() = 0;
  virtual base::Result<SubTypeValues> SubType() = 0;
  // Succeeds when the device took the value.
  virtual base::Result<void> Set(std::int64_t value) = 0;
};

// A collection walked by 1-based index.
template <class T>
class Collection {
 public:
  virtual ~Collection() = default;
  virtual base::Result<int> Count() = 0;
  virtual base::Result<std::shared_ptr<T>> Item(int index) = 0;
};

class Properties : public Collection<Property> {
 public:
  // The property with this name.
  virtual base::Result<std::shared_ptr<Property>> Named(const std::string& name) = 0;
};

class ImageFile {
 public:
  virtual ~ImageFile() = default;
  virtual base::Result<void> SaveFile(const std::filesystem::path& path) = 0;
};

class Item {
 public:
  virtual ~Item() = default;
  virtual base::Result<std::shared_ptr<wia::Properties>> Properties() = 0;
  // One page in the format given by its format id.
  virtual base::Result<std::shared_ptr<ImageFile>> Transfer(const std::string& format) = 0;
  // Cuts the transfer under way, and any later one, short: they fail soon. The one call that may
  // come from another thread, while Transfer runs.
  virtual void Cancel() {}
};

class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<std::shared_ptr<wia::Properties>> Properties() = 0;
  virtual base::Result<std::shared_ptr<Collection<wia::Item>>> Items() = 0;
};

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual base::Result<int> Type() = 0;  // 1: a scanner
  virtual base::Result<Value> DeviceID() = 0;
  virtual base::Result<std::shared_ptr<wia::Properties>> Properties() = 0;
  virtual base::Result<std::shared_ptr<wia::Device>> Connect() = 0;
};

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  virtual base::Result<std::shared_ptr<Collection<DeviceInfo>>> DeviceInfos() = 0;
};

// The entry point: makes device managers.
class Automation {
 public:
  virtual ~Automation() = default;
  virtual base::Result<std::shared_ptr<DeviceManager>> CreateDeviceManager() = 0;
};

}  // namespace quillpost::scan::wia
