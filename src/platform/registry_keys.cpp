#include "src/platform/registry_keys.h"

#include <optional>

#include "sablekit/base/json.h"
#include "src/platform/names.h"

namespace quillpost::platform {

namespace base = sablekit::base;

namespace {

// The hive's document, or nullopt when there is none to change (no root, no file, not JSON).
std::optional<base::Json> readHive(const Registry& registry, Hive hive) {
  auto text = registry.ReadHive(hive);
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

}  // namespace

bool KeyExists(const Registry& registry, Hive hive, std::string_view key) {
  auto doc = readHive(registry, hive);
  if (!doc) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_object()) return true;
  }
  return false;
}

base::Result<void> DeleteValue(const Registry& registry, Hive hive, std::string_view key, std::string_view name) {
  auto doc = readHive(registry, hive);
  if (!doc) return {};
  bool changed = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (EqualFold(it.key(), key) && it.value().is_object()) changed = eraseFold(it.value(), name) || changed;
  }
  if (!changed) return {};
  return registry.WriteHive(hive, base::Marshal(*doc, 2));
}

base::Result<void> DeleteKey(const Registry& registry, Hive hive, std::string_view key) {
  auto doc = readHive(registry, hive);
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
  return registry.WriteHive(hive, base::Marshal(*doc, 2));
}

}  // namespace quillpost::platform
