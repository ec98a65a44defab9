/*
 * Implements the scripted automation as a chain of manager, device info, scanner, item and image
 * objects that all hold one shared State. Everything a test scripts lives there, along with
 * everything the calls record: the journal, the calling threads, the selected handling, transfer
 * counts and cancellations. Every object and every ScriptedAutomation accessor therefore sees the
 * same data. Control runs CreateDeviceManager, DeviceInfos, Connect, Items, Transfer, SaveFile.
 * Transfer picks its scripted outcome by the device's transfer number and draws feeder pages from
 * the shared device list, which Device() later reports. Cancel and WaitTransfer meet Transfer
 * through the condition variable.
 */
#include "src/scan/wia/scripted.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace quillpost::scan::wia {

// Holds the script and what the calls did; it is owned jointly by the automation and every object
// made from it, so it outlives whichever of them is destroyed first.
struct ScriptedAutomation::State {
  std::mutex mu;
  std::vector<ScriptedDevice> devices;           // guarded by mu
  bool unavailable = false;                      // guarded by mu
  std::vector<std::string> journal;              // guarded by mu
  std::set<std::thread::id> threads;             // guarded by mu
  std::map<std::string, std::int64_t> handling;  // guarded by mu; the value last set per device
  std::map<std::string, int> transfers;          // guarded by mu; transfers so far per device
  std::set<std::string> cancelled;               // guarded by mu; devices whose item was cancelled
  std::condition_variable cv;                    // a transfer began, or an item was cancelled

  // Takes mu itself, so it must not be called while mu is held, since std::mutex is not recursive.
  void note(std::string entry) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(entry));
    threads.insert(std::this_thread::get_id());
  }
  // Does not lock; callers must hold mu. It returns a pointer into devices for the first matching
  // Id, or null.
  ScriptedDevice* find(const std::string& id) {
    for (auto& d : devices) {
      if (d.Id == id) return &d;
    }
    return nullptr;
  }
};

namespace {

using StatePtr = std::shared_ptr<ScriptedAutomation::State>;

// A property whose value comes from a getter callback and whose writes go through a setter
// callback; every write attempt is journaled.
class ScriptedProperty final : public Property {
 public:
  ScriptedProperty(StatePtr state, int id, std::string name, bool readOnly, std::function<Value()> get,
                   std::function<bool(std::int64_t)> set, SubTypeValues subType = {})
      : state_(std::move(state)),
        id_(id),
        name_(std::move(name)),
        readOnly_(readOnly),
        get_(std::move(get)),
        set_(std::move(set)),
        subType_(std::move(subType)) {}

  base::Result<int> PropertyID() override { return id_; }
  base::Result<std::string> Name() override { return name_; }
  base::Result<bool> IsReadOnly() override { return readOnly_; }
  base::Result<Value> Get() override { return get_(); }
  base::Result<SubTypeValues> SubType() override { return subType_; }
  // The journal entry is "ID=VALUE", so id 3088 set to 5 is noted as "set 3088=5" or "refuse
  // 3088=5".
  base::Result<void> Set(std::int64_t value) override {
    std::string what = std::to_string(id_) + "=" + std::to_string(value);
    // A write is refused when the property is read-only, has no setter, or the setter rejects the
    // value.
    if (readOnly_ || !set_ || !set_(value)) {
      state_->note("refuse " + what);
      return base::Fail(ComFailure("property " + what + " refused", 0x80070057));
    }
    state_->note("set " + what);
    return {};
  }

 private:
  StatePtr state_;
  int id_;
  std::string name_;
  bool readOnly_;
  std::function<Value()> get_;
  std::function<bool(std::int64_t)> set_;
  SubTypeValues subType_;
};

class ScriptedProperties final : public Properties {
 public:
  explicit ScriptedProperties(std::vector<std::shared_ptr<Property>> props) : props_(std::move(props)) {}
  base::Result<int> Count() override { return static_cast<int>(props_.size()); }
  // Indices are 1-based: Item(1) is props_[0], and 0 or anything past Count() fails.
  base::Result<std::shared_ptr<Property>> Item(int index) override {
    if (index < 1 || index > static_cast<int>(props_.size())) return base::Fail("no such property");
    return props_[index - 1];
  }
  base::Result<std::shared_ptr<Property>> Named(const std::string& name) override {
    for (auto& p : props_) {
      // The first property with that name wins.
      if (*p->Name() == name) return p;
    }
    return base::Fail("no property " + name);
  }

 private:
  std::vector<std::shared_ptr<Property>> props_;
};

// A read-only collection with the same 1-based indexing as ScriptedProperties.
template <class T>
class List final : public Collection<T> {
 public:
  explicit List(std::vector<std::shared_ptr<T>> items) : items_(std::move(items)) {}
  base::Result<int> Count() override { return static_cast<int>(items_.size()); }
  base::Result<std::shared_ptr<T>> Item(int index) override {
    if (index < 1 || index > static_cast<int>(items_.size())) return base::Fail("no such item");
    return items_[index - 1];
  }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

// Read-only with no setter, so every Set on it is refused and journaled as such.
std::shared_ptr<Property> fixed(const StatePtr& s, int id, std::string name, Value v) {
  return std::make_shared<ScriptedProperty>(
      s, id, std::move(name), true, [v] { return v; }, nullptr);
}

// A property that keeps what is written to it.
std::shared_ptr<Property> stored(const StatePtr& s, int id, std::string name, std::int64_t initial,
                                 SubTypeValues subType = {}) {
  // The value sits in a shared_ptr so the getter and setter lambdas read and write the same
  // integer; it is not guarded by mu.
  auto value = std::make_shared<std::int64_t>(initial);
  return std::make_shared<ScriptedProperty>(
      s, id, std::move(name), false, [value] { return Value(*value); },
      [value](std::int64_t v) {
        *value = v;
        return true;
      },
      std::move(subType));
}

class ScriptedImage final : public ImageFile {
 public:
  ScriptedImage(StatePtr s, bool fails, std::string content)
      : state_(std::move(s)), fails_(fails), content_(std::move(content)) {}
  base::Result<void> SaveFile(const std::filesystem::path& path) override {
    // Noted before the failure check, so a scripted save failure still appears in the journal.
    state_->note("save " + path.filename().string());
    if (fails_) return base::Fail("save page: disk full");
    std::ofstream out(path, std::ios::binary);
    out << content_;
    // A failed write shows up in the stream state, which flush reports.
    if (!out.flush()) return base::Fail("save page: write failed");
    return {};
  }

 private:
  StatePtr state_;
  bool fails_;
  std::string content_;
};

class ScriptedItem final : public wia::Item {
 public:
  ScriptedItem(StatePtr s, std::string id, const SubTypeValues& resolutions)
      : state_(std::move(s)), id_(std::move(id)) {
    // Built anew for each item, so values written to these properties last only as long as this
    // item object.
    props_ = std::make_shared<ScriptedProperties>(std::vector<std::shared_ptr<Property>>{
        fixed(state_, 4098, "Item Name", std::string("Scan")),
        stored(state_, kDepth, "Bits Per Pixel", 24),
        stored(state_, kCurrentIntent, "Current Intent", kIntentColor),
        stored(state_, kHorizontalResolution, "Horizontal Resolution", 150, resolutions),
        stored(state_, kVerticalResolution, "Vertical Resolution", 150, resolutions),
    });
  }
  base::Result<std::shared_ptr<wia::Properties>> Properties() override { return props_; }
  // Writes the journal directly under mu instead of using note, so the cancelling thread is not
  // added to threads. The cancellation stays recorded, so any later hanging transfer of this
  // device returns at once.
  void Cancel() override {
    std::lock_guard lock(state_->mu);
    state_->journal.push_back("cancel " + id_);
    state_->cancelled.insert(id_);
    state_->cv.notify_all();
  }
  base::Result<std::shared_ptr<ImageFile>> Transfer(const std::string& format) override {
    state_->note("transfer " + id_);
    // A wrong format fails before the counter is touched, so it uses up no transfer number.
    if (format != kFormatJPEG) return base::Fail("unknown format");
    std::unique_lock lock(state_->mu);
    ScriptedDevice* d = state_->find(id_);
    // n is the count before this call, so the first transfer is number 0; the notify wakes
    // WaitTransfer.
    int n = state_->transfers[id_]++;
    state_->cv.notify_all();
    if (d->TransferHangs.contains(n)) {
      // Releases mu while waiting, which lets Cancel take it and wake this call.
      state_->cv.wait(lock, [&] { return state_->cancelled.contains(id_); });
      return base::Fail(ComFailure("transfer cancelled", kGeneralError));
    }
    // With no selection made, handling is 0, which takes no feeder pages below.
    std::int64_t handling = state_->handling.contains(id_) ? state_->handling[id_] : 0;
    // The checks run in a fixed order: hang, throw, error, limit, feeder. A number listed in
    // several sets gets the first of these. On a throw, the unique_lock still releases mu.
    if (d->TransferThrows.contains(n)) throw std::runtime_error("driver crashed");
    if (auto it = d->TransferErrors.find(n); it != d->TransferErrors.end()) {
      return base::Fail(ComFailure("transfer failed", 0x80020009, it->second));
    }
    // A back end that never stops scanning the glass is told so instead of running forever.
    if (n >= 1000) return base::Fail(ComFailure("scripted transfer limit reached", kGeneralError));
    // Feeder or duplex use takes one side per transfer from the shared device. With FeederPages 3,
    // transfers 0 to 2 succeed and 3 fails as feeder empty; Device() then reports 0.
    if (handling == kFeeder || (handling & kDuplex) != 0) {
      if (d->FeederPages <= 0) return base::Fail(ComFailure("feeder empty", kPaperEmpty));
      --d->FeederPages;
    }
    // SaveFails is keyed by the same transfer number, and the saved content reads "ID page N".
    return std::make_shared<ScriptedImage>(state_, d->SaveFails.contains(n), id_ + " page " + std::to_string(n));
  }

 private:
  StatePtr state_;
  std::string id_;
  std::shared_ptr<ScriptedProperties> props_;
};

class ScriptedScanner final : public wia::Device {
 public:
  ScriptedScanner(StatePtr s, const ScriptedDevice& d)
      : state_(std::move(s)), id_(d.Id), noItem_(d.NoItem), resolutions_(d.Resolutions) {
    std::vector<std::shared_ptr<Property>> props{fixed(state_, 7, "Name", d.Name)};
    if (!d.Handling.empty()) {
      std::int64_t caps = 0;
      // Capabilities are the OR of every accepted value, so Handling {1, 4} yields 5.
      for (auto v : d.Handling) caps |= v;
      props.push_back(fixed(state_, kDocumentHandlingCapabilities, "Document Handling Capabilities", caps));
      auto accepted = d.Handling;
      // Copies are captured so the property's lambdas do not depend on this scanner object.
      auto state = state_;
      auto id = id_;
      props.push_back(std::make_shared<ScriptedProperty>(
          state_, kDocumentHandlingSelect, "Document Handling Select", false,
          [state, id] {
            std::lock_guard lock(state->mu);
            return Value(state->handling.contains(id) ? state->handling[id] : std::int64_t{0});
          },
          [state, id, accepted](std::int64_t v) {
            // Only values listed exactly in Handling are accepted; the check uses the lambda's own
            // copy, so it runs before taking mu.
            if (std::find(accepted.begin(), accepted.end(), v) == accepted.end()) return false;
            std::lock_guard lock(state->mu);
            state->handling[id] = v;
            return true;
          }));
    }
    props.push_back(stored(state_, kPages, "Pages", 0));
    props_ = std::make_shared<ScriptedProperties>(std::move(props));
  }
  base::Result<std::shared_ptr<wia::Properties>> Properties() override { return props_; }
  base::Result<std::shared_ptr<Collection<wia::Item>>> Items() override {
    std::vector<std::shared_ptr<wia::Item>> items;
    // Each call makes a fresh item, and a NoItem device yields an empty collection.
    if (!noItem_) items.push_back(std::make_shared<ScriptedItem>(state_, id_, resolutions_));
    return std::make_shared<List<wia::Item>>(std::move(items));
  }

 private:
  StatePtr state_;
  std::string id_;
  bool noItem_;
  SubTypeValues resolutions_;
  std::shared_ptr<ScriptedProperties> props_;
};

class ScriptedInfo final : public DeviceInfo {
 public:
  // Keeps the copy of the device taken when DeviceInfos ran; Transfer, however, looks up the live
  // device by id.
  ScriptedInfo(StatePtr s, ScriptedDevice d) : state_(std::move(s)), d_(std::move(d)) {}
  base::Result<int> Type() override { return d_.Type; }
  base::Result<Value> DeviceID() override { return Value(d_.Id); }
  base::Result<std::shared_ptr<wia::Properties>> Properties() override {
    std::vector<std::shared_ptr<Property>> props;
    // An unreadable name leaves the property set empty, so Named("Name") fails.
    if (!d_.NameUnreadable) props.push_back(fixed(state_, 7, "Name", d_.Name));
    return std::make_shared<ScriptedProperties>(std::move(props));
  }
  base::Result<std::shared_ptr<wia::Device>> Connect() override {
    state_->note("connect " + d_.Id);
    if (d_.ConnectFails) return base::Fail(ComFailure("device offline", 0x80210005));
    return std::make_shared<ScriptedScanner>(state_, d_);
  }

 private:
  StatePtr state_;
  ScriptedDevice d_;
};

class ScriptedManager final : public DeviceManager {
 public:
  explicit ScriptedManager(StatePtr s) : state_(std::move(s)) {}
  base::Result<std::shared_ptr<Collection<DeviceInfo>>> DeviceInfos() override {
    // The devices are copied under mu and the infos are built after the lock is released.
    std::vector<ScriptedDevice> devices;
    {
      std::lock_guard lock(state_->mu);
      devices = state_->devices;
    }
    std::vector<std::shared_ptr<DeviceInfo>> infos;
    for (auto& d : devices) infos.push_back(std::make_shared<ScriptedInfo>(state_, d));
    return std::make_shared<List<DeviceInfo>>(std::move(infos));
  }

 private:
  StatePtr state_;
};

}  // namespace

ScriptedAutomation::ScriptedAutomation(std::vector<ScriptedDevice> devices) : state_(std::make_shared<State>()) {
  state_->devices = std::move(devices);
}

base::Result<std::shared_ptr<DeviceManager>> ScriptedAutomation::CreateDeviceManager() {
  // Noted before locking because note takes mu itself.
  state_->note("create");
  std::lock_guard lock(state_->mu);
  if (state_->unavailable) return base::Fail(ComFailure("class not registered", 0x80040154));
  return std::make_shared<ScriptedManager>(state_);
}

void ScriptedAutomation::SetUnavailable(bool unavailable) {
  std::lock_guard lock(state_->mu);
  state_->unavailable = unavailable;
}

std::vector<std::string> ScriptedAutomation::Journal() const {
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

bool ScriptedAutomation::WaitTransfer(const std::string& id, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Returns true once transfers[id] exceeds n, meaning transfer n has begun (n 0 waits for the
  // first). It returns false if limit passes first.
  return state_->cv.wait_for(lock, limit, [&] {
    auto it = state_->transfers.find(id);
    return it != state_->transfers.end() && it->second > n;
  });
}

std::set<std::thread::id> ScriptedAutomation::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

ScriptedDevice ScriptedAutomation::Device(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  const ScriptedDevice* d = state_->find(id);
  // An unknown id yields a default-constructed device.
  return d != nullptr ? *d : ScriptedDevice{};
}

}  // namespace quillpost::scan::wia
