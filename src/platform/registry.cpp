/*
 * Keeps string values in one JSON file per hive, reading the whole file for each lookup and
 * rewriting it whole for each change. GetString and SetString go through ReadHive. For the machine
 * hive, ReadHive first checks who owns the file and its folder and whether group or others may
 * write them, and parsing then turns any failure into an empty object. SetString writes through
 * WriteHive, which creates the folder and replaces the file with modes chosen by hive.
 */
#include "src/platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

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
  // Only objects have named members, so a string or number found where a key should be reads as
  // missing.
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The first match in iteration order wins, so of two members differing only in case, only one
    // is ever seen.
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Any failure (no file, unparsable text, or a top level that is not an object) gives an empty
// object. GetString then returns nullopt, and SetString starts a fresh document that replaces the
// file.
base::Json parseHive(const std::optional<std::string>& text) {
  if (!text) return base::Json::object();
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return base::Json::object();
  return *doc;
}

// Root wrote it, or this process's own user did (a stand-in machine); nobody else can change it.
bool trusted(const fs::path& path) {
  // stat follows links, so a link is judged by its target. The owner must be root or the effective
  // user, and neither group nor others may have write permission.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Registry Registry::Default() {
  // A set, non-empty variable puts both hives under one folder; an empty value counts as unset.
  if (const char* v = std::getenv(kRegistryRootVariable); v != nullptr && v[0] != '\0') return Registry(v);
  auto roaming = RoamingAppData();
  // When the roaming folder is unknown, the user root is empty, and HiveFile then gives an empty
  // path for the user hive.
  return Registry(kMachineRegistryRoot, roaming ? *roaming / "Vantorium" / "Registry" : fs::path());
}

fs::path Registry::HiveFile(Hive hive) const {
  const fs::path& root = hive == Hive::LocalMachine ? machineRoot_ : userRoot_;
  if (root.empty()) return {};
  return root / (hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE.json" : "HKEY_CURRENT_USER.json");
}

std::optional<std::string> Registry::ReadHive(Hive hive) const {
  fs::path file = HiveFile(hive);
  if (file.empty()) return std::nullopt;
  // The folder and the file are both checked, and only for the machine hive; a user's hive is read
  // as found.
  if (hive == Hive::LocalMachine && (!trusted(file.parent_path()) || !trusted(file))) return std::nullopt;
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  return *text;
}

base::Result<void> Registry::WriteHive(Hive hive, std::string_view text) const {
  fs::path file = HiveFile(hive);
  if (file.empty()) return base::Fail("registry: no root folder");
  bool machine = hive == Hive::LocalMachine;
  if (auto r = base::MakeDirs(file.parent_path(), machine ? 0755 : 0700); !r) return base::Wrap("registry: ", r.error());
  if (auto r = base::WriteFileAtomic(file, text, machine ? 0644 : 0600); !r) return base::Wrap("registry: ", r.error());
  return {};
}

std::optional<std::string> Registry::GetString(Hive hive, std::string_view key, std::string_view name) const {
  base::Json doc = parseHive(ReadHive(hive));
  const base::Json* k = findFold(doc, key);
  if (k == nullptr) return std::nullopt;
  const base::Json* v = findFold(*k, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

base::Result<void> Registry::SetString(Hive hive, std::string_view key, std::string_view name,
                                       std::string_view value) const {
  base::Json doc = parseHive(ReadHive(hive));
  base::Json* k = findFold(doc, key);
  // A missing key, or one whose value is not an object, is replaced by an empty object under the
  // name as given. An existing key keeps its stored spelling.
  if (k == nullptr || !k->is_object()) k = &(doc[std::string(key)] = base::Json::object());
  base::Json* v = findFold(*k, name);
  // A value found by case-insensitive match is overwritten in place, so setting "path" after
  // "Path" changes Path instead of adding a second member.
  if (v == nullptr) v = &(*k)[std::string(name)];
  *v = std::string(value);
  // The whole document is written back with two-space indentation, including every other key that
  // was read.
  return WriteHive(hive, base::Marshal(doc, 2));
}

}  // namespace quillpost::platform
