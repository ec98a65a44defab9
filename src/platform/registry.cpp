#include "src/platform/registry.h"

#include <cstdlib>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "src/platform/folders.h"
#include "src/platform/names.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// The member of `object` whose name matches `name` without regard to case, or nullptr.
template <class J>
J* findFold(J& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

base::Json readHive(const fs::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Json::object();
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return base::Json::object();
  return *doc;
}

}  // namespace

Registry Registry::Default() {
  if (const char* v = std::getenv(kRegistryRootVariable); v != nullptr && v[0] != '\0') return Registry(v);
  auto roaming = RoamingAppData();
  if (!roaming) return Registry(fs::path());
  return Registry(*roaming / "Vantorium" / "Registry");
}

fs::path Registry::hiveFile(Hive hive) const {
  return root_ / (hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE.json" : "HKEY_CURRENT_USER.json");
}

std::optional<std::string> Registry::GetString(Hive hive, std::string_view key, std::string_view name) const {
  if (root_.empty()) return std::nullopt;
  base::Json doc = readHive(hiveFile(hive));
  const base::Json* k = findFold(doc, key);
  if (k == nullptr) return std::nullopt;
  const base::Json* v = findFold(*k, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

base::Result<void> Registry::SetString(Hive hive, std::string_view key, std::string_view name,
                                       std::string_view value) const {
  if (root_.empty()) return base::Fail("registry: no root folder");
  if (auto r = base::MakeDirs(root_, 0700); !r) return base::Wrap("registry: ", r.error());
  fs::path file = hiveFile(hive);
  base::Json doc = readHive(file);
  base::Json* k = findFold(doc, key);
  if (k == nullptr || !k->is_object()) k = &(doc[std::string(key)] = base::Json::object());
  base::Json* v = findFold(*k, name);
  if (v == nullptr) v = &(*k)[std::string(name)];
  *v = std::string(value);
  if (auto r = base::WriteFileAtomic(file, base::Marshal(doc, 2)); !r) return base::Wrap("registry: ", r.error());
  return {};
}

}  // namespace quillpost::platform
