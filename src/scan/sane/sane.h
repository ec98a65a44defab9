// WIA automation on SANE. Each SANE device is a WIA scanner: the device info's "Name" is the
// vendor and model, the device's document handling (3088) picks the SANE source (flatbed,
// feeder, duplex feeder), and its one item maps intent, depth and resolution (4104, 6146 to 6148)
// onto the SANE mode, depth and resolution options, the resolutions describing the values the
// device allows. A transfer scans one page (all its frames)
// and keeps it as pixels; SaveFile writes it as JPEG. An empty feeder is the WIA paper-empty code.
//
// SANE reads its configuration (SANE_CONFIG_DIR) once, when the first automation of the process
// makes its first device manager; the library then stays initialised until the process ends.
#pragma once

#include <memory>

#include "src/scan/wia/automation.h"

namespace quillpost::scan::sane {

std::shared_ptr<wia::Automation> NewAutomation();

}  // namespace quillpost::scan::sane
