// The registry stand-in: string values under keys, one JSON file per hive in a root folder.
// A hive file looks like {"Software\\Vantorium\\Quillpost2": {"Path": "/opt/quillpost"}}; key and
// value names match without regard to case, as on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"

namespace quillpost::platform {

enum class Hive {
  LocalMachine,  // machine-wide settings ("HKEY_LOCAL_MACHINE.json")
  CurrentUser,   // the current user's settings ("HKEY_CURRENT_USER.json")
};

// The environment variable that names the root folder of the hive files.
inline constexpr const char* kRegistryRootVariable = "QUILLPOST_REGISTRY_ROOT";

class Registry {
 public:
  explicit Registry(std::filesystem::path root) : root_(std::move(root)) {}

  // The registry of this process: the root from $QUILLPOST_REGISTRY_ROOT, else the folder
  // "Vantorium/Registry" in the roaming application-data folder (empty root when neither is known,
  // which reads as an empty registry).
  static Registry Default();

  // The string value, or nullopt when the hive, key or value is missing or not a string. An
  // unreadable or malformed hive file reads as empty: the registry is only ever advisory here.
  std::optional<std::string> GetString(Hive hive, std::string_view key, std::string_view name) const;
  // Sets a string value, creating the hive file and the key; the file is replaced atomically.
  sablekit::base::Result<void> SetString(Hive hive, std::string_view key, std::string_view name,
                                         std::string_view value) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path hiveFile(Hive hive) const;

  std::filesystem::path root_;
};

}  // namespace quillpost::platform
