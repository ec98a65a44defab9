// Removing from the registry stand-in: values and whole keys, in the hive files that Registry
// reads and writes (one JSON object of keys per hive, names matched without regard to case).
#pragma once

#include <string_view>

#include "sablekit/base/error.h"
#include "src/platform/registry.h"

namespace quillpost::platform {

// Whether the key exists in the hive (it may have no values).
bool KeyExists(const Registry& registry, Hive hive, std::string_view key);

// Deletes one value; a missing hive, key or value is no error.
sablekit::base::Result<void> DeleteValue(const Registry& registry, Hive hive, std::string_view key,
                                         std::string_view name);

// Deletes a key with its values; a missing hive or key is no error.
sablekit::base::Result<void> DeleteKey(const Registry& registry, Hive hive, std::string_view key);

}  // namespace quillpost::platform
