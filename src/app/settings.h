// Opening the settings store at start, with its fallback: the agent never stops for a settings file.
#pragma once

#include <filesystem>
#include <memory>

#include "sablekit/base/clock.h"
#include "sablekit/log/log.h"
#include "src/config/store.h"

namespace quillpost::app {

// Opens "config.json" in the data folder. When it cannot be read or parsed, logs the Error
// "config unreadable; starting empty" and opens "config.json.new" instead, for the whole run;
// "config.json" is left as it is. When the fallback cannot be opened either, it is moved aside
// (to "config.json.new.corrupt-" + the UTC time of `now`, never over an earlier one), an Error
// record says so, and the run starts empty on a new "config.json.new". When even that cannot be
// done, the run starts empty on a spare file beside it; null only when the data folder cannot be
// used at all.
std::unique_ptr<config::Store> OpenSettings(const std::filesystem::path& dataDir, const sablekit::log::Logger& log,
                                            sablekit::base::WallTime now);

}  // namespace quillpost::app
