// The scanner back end of the tray agent.
#pragma once

#include <memory>

#include "sablekit/log/log.h"
#include "src/app/options.h"
#include "src/scan/scan.h"

namespace quillpost::app {

// The folder back end over the "fake-scanner" folder when one is given (not empty), pausing
// 300 ms between pages; otherwise this platform's back end (the system's scanners), which logs
// through `log`.
std::unique_ptr<scan::Backend> MakeScanner(const Options& options, const sablekit::log::Logger& log);

}  // namespace quillpost::app
