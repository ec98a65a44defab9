// The agent's settings: one flat map of string keys to non-empty string values, kept in memory
// and saved whole to one JSON file after every change. Structured settings are stored as compact
// JSON text inside a value.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sablekit/base/error.h"
#include "sablekit/base/filesystem.h"
#include "sablekit/base/json.h"

namespace quillpost::config {

namespace base = sablekit::base;

// The largest settings file that is read; a longer one is unreadable.
inline constexpr std::size_t kMaxSettingsSize = 16 << 20;

class Store {
 public:
  const std::filesystem::path& Path() const { return path_; }

  // The value, or "" when the key is absent.
  std::string Get(std::string_view key) const;
  // A copy of every key and value; later changes do not reach it.
  std::map<std::string, std::string> All() const;
  // Replaces the value (an empty value removes the key) and saves the file. The change stays in
  // effect when the save fails; the next successful save writes it.
  base::Result<void> Set(const std::string& key, const std::string& value);

  // Decodes the value's JSON into target; false for an absent key or a value that does not decode.
  // JSON null leaves target default-constructed.
  template <class T>
  bool GetJSON(std::string_view key, T& target) const;
  // Stores the value's compact JSON; an encoding error changes nothing.
  template <class T>
  base::Result<void> SetJSON(const std::string& key, const T& value);

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path, base::FileSystem& fs);
  Store(std::filesystem::path path, base::FileSystem& fs) : path_(std::move(path)), fs_(fs) {}
  base::Result<void> saveLocked() const;

  const std::filesystem::path path_;
  base::FileSystem& fs_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> data_;  // guarded by mu_; values are never empty
};

// Loads the settings file. A missing file gives an empty store and writes nothing, as does a file
// of no bytes or holding only null; a file that cannot be read (also a folder, a device, a FIFO,
// or one longer than kMaxSettingsSize), that belongs to another user than this one or root, or
// that is not a JSON object of strings is an error. Every save
// goes through `fs`, which must outlive the store.
base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path,
                                          base::FileSystem& fs = base::DefaultFileSystem());

template <class T>
bool Store::GetJSON(std::string_view key, T& target) const {
  std::string text = Get(key);
  if (text.empty()) return false;
  auto parsed = base::ParseJson(text);
  if (!parsed) return false;
  try {
    target = parsed->is_null() ? T{} : parsed->template get<T>();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <class T>
base::Result<void> Store::SetJSON(const std::string& key, const T& value) {
  std::string text;
  try {
    text = base::Marshal(base::Json(value));
  } catch (const std::exception& e) {
    return base::Fail(std::string("encode ") + key + ": " + e.what());
  }
  return Set(key, text);
}

}  // namespace quillpost::config
