#include "src/platform/registry_keys.h"

#include <optional>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "src/platform/names.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

fs::path hiveFile(const Registry& registry, Hive hive) {
  return registry.Root() / (hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE.json" : "HKEY_CURRENT_USER.json");
}

// The hive's document, or nullopt when there is none to change (no root, no file, not JSON).
std::optional<base::Json> readHive(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

// Erases the members of `object` whose names match `name` without regard to case; true when any.
bool eraseFold(base::Json& object, std::string_view name) {
  bool erased = false;
  for (auto it = object.begin(); it != object.end();) {
    if (EqualFold(it.key(), name)) {
      it = object.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}

base::Result<void> writeHive(const fs::path& file, const base::Json& doc) {
  if (auto r = base::WriteFileAtomic(file, base::Marshal(doc, 2)); !r) return base::Wrap("registry: ", r.error());
  return {};
}

}  // namespace

bool KeyExists(const Registry& registry, Hive hive, std::string_view key) {
  if (registry.Root().empty()) return false;
  auto doc = readHive(hiveFile(registry, hive));
  if (!doc) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_object()) return true;
  }
  return false;
}

base::Result<void> DeleteValue(const Registry& registry, Hive hive, std::string_view key, std::string_view name) {
  if (registry.Root().empty()) return {};
  fs::path file = hiveFile(registry, hive);
  auto doc = readHive(file);
  if (!doc) return {};
  bool changed = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_object()) changed = eraseFold(it.value(), name) || changed;
  }
  if (!changed) return {};
  return writeHive(file, *doc);
}

base::Result<void> DeleteKey(const Registry& registry, Hive hive, std::string_view key) {
  if (registry.Root().empty()) return {};
  fs::path file = hiveFile(registry, hive);
  auto doc = readHive(file);
  if (!doc) return {};
  // Keys are stored by their full names, so the key's subkeys go by their prefix.
  bool changed = false;
  for (auto it = doc->begin(); it != doc->end();) {
    std::string_view name = it.key();
    bool sub = name.size() > key.size() && name[key.size()] == '\\' && EqualFold(name.substr(0, key.size()), key);
    if (sub || EqualFold(name, key)) {
      it = doc->erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return {};
  return writeHive(file, *doc);
}

}  // namespace quillpost::platform
