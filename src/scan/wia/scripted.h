// A WiaAutomation driven by a script of devices, for tests of everything above it: each device
// says which document handling it takes, how many pages its feeder holds and which calls fail.
// Every call is written to a journal, with the thread it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/scan/wia/automation.h"

namespace quillpost::scan::wia {

struct ScriptedDevice {
  std::string Id;
  std::string Name;
  int Type = 1;  // 1 scanner
  bool NameUnreadable = false;
  bool ConnectFails = false;
  // Document-handling values the device takes; empty: it has no document-handling property.
  std::vector<std::int64_t> Handling;
  bool NoItem = false;
  int FeederPages = 0;                          // sides left in the feeder (a duplex sheet is two)
  std::map<int, std::uint32_t> TransferErrors;  // transfer number (from 0) → its failure code
  std::set<int> SaveFails;                      // transfer numbers whose image cannot be saved
  std::set<int> TransferThrows;                 // transfer numbers whose call throws
  std::set<int> TransferHangs;                  // transfer numbers that run until cancelled
  SubTypeValues Resolutions;                    // what the item's resolution properties describe
};

class ScriptedAutomation final : public Automation {
 public:
  explicit ScriptedAutomation(std::vector<ScriptedDevice> devices);

  base::Result<std::shared_ptr<DeviceManager>> CreateDeviceManager() override;

  // The device manager cannot be created.
  void SetUnavailable(bool unavailable);
  // Calls such as "connect ID", "set 3088=2", "refuse 3088=5", "transfer ID", "save NAME".
  std::vector<std::string> Journal() const;
  // The threads of every call but Cancel, the one call allowed from another thread.
  std::set<std::thread::id> Threads() const;
  // Waits until the device's transfer number `n` (from 0) has begun.
  bool WaitTransfer(const std::string& id, int n, std::chrono::milliseconds limit) const;
  // The device's state as the script left it.
  ScriptedDevice Device(const std::string& id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillpost::scan::wia
