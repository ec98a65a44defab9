// The registry stand-in: string values under keys, one JSON file per hive. A hive file looks like
// {"Software\\Vantorium\\Quillpost2": {"Path": "/opt/quillpost"}}; key and value names match
// without regard to case, as on Windows.
//
// The machine hive is one store for the whole machine, as the registry it stands in for: written
// by root, readable by every user, writable by none of them. A user's hive lives in that user's
// own folders.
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

// The environment variable that names one root folder for both hive files (a stand-in machine
// for tests and demonstrations).
inline constexpr const char* kRegistryRootVariable = "QUILLPOST_REGISTRY_ROOT";
// Where the machine hive lives when the variable is not set.
inline constexpr const char* kMachineRegistryRoot = "/var/lib/quillpost/registry";

class Registry {
 public:
  // Both hives under one root folder.
  explicit Registry(const std::filesystem::path& root) : machineRoot_(root), userRoot_(root) {}
  Registry(std::filesystem::path machineRoot, std::filesystem::path userRoot)
      : machineRoot_(std::move(machineRoot)), userRoot_(std::move(userRoot)) {}

  // The registry of this process: both hives under $QUILLPOST_REGISTRY_ROOT when it is set; else
  // the machine hive under kMachineRegistryRoot and the user's under "Vantorium/Registry" in the
  // roaming application-data folder (no user hive when that folder is unknown).
  static Registry Default();

  // The string value, or nullopt when the hive, key or value is missing or not a string. An
  // unreadable or malformed hive file reads as empty: the registry is only ever advisory here.
  std::optional<std::string> GetString(Hive hive, std::string_view key, std::string_view name) const;
  // Sets a string value, creating the hive file and the key; the file is replaced atomically.
  sablekit::base::Result<void> SetString(Hive hive, std::string_view key, std::string_view name,
                                         std::string_view value) const;

  // The hive's file; empty when the registry has no root for that hive.
  std::filesystem::path HiveFile(Hive hive) const;
  // The hive file's text; nullopt when it is missing or unreadable, and for a machine hive that
  // someone other than root (or this process's own user, for a stand-in) could have written.
  std::optional<std::string> ReadHive(Hive hive) const;
  // Replaces the hive file atomically, creating its folder: the machine hive readable by everyone
  // (folder 0755, file 0644), a user's hive by that user only.
  sablekit::base::Result<void> WriteHive(Hive hive, std::string_view text) const;

 private:
  std::filesystem::path machineRoot_;
  std::filesystem::path userRoot_;
};

}  // namespace quillpost::platform
