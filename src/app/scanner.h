// The scanner back end of the tray agent.
#pragma once

#include <memory>

#include "src/app/options.h"
#include "src/scan/scan.h"

namespace quillpost::app {

// The folder back end over the "fake-scanner" folder when one is given (not empty), pausing
// 300 ms between pages; otherwise this platform's back end. This build has no device back end
// yet: that one answers every call with scan::NotSupported().
std::unique_ptr<scan::Backend> MakeScanner(const Options& options);

}  // namespace quillpost::app
