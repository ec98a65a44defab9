#include "src/config/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "sablekit/base/files.h"

namespace quillpost::config {

std::string Store::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(std::string(key));
  return it == data_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> Store::All() const {
  std::shared_lock lock(mu_);
  return data_;
}

base::Result<void> Store::Set(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  if (value.empty()) {
    data_.erase(key);
  } else {
    data_[key] = value;
  }
  return saveLocked();
}

base::Result<void> Store::saveLocked() const {
  if (auto r = base::MakeDirs(path_.parent_path(), 0700, fs_); !r) return r;
  base::Json object = base::Json::object();
  for (const auto& [key, value] : data_) object[key] = value;
  // Keys come out in byte order: the JSON object is an ordered map of std::string.
  std::string text = base::Marshal(object, 2);
  // The temporary file has a fixed name; the write lock held here keeps saves from sharing it.
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  return base::WriteFileAtomicVia(path_, tmp, text, 0600, fs_);
}

base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path, base::FileSystem& fs) {
  std::unique_ptr<Store> store(new Store(path, fs));
  auto content = base::ReadFile(path, fs, kMaxSettingsSize);
  if (!content) {
    if (content.error().IsNotExist()) return store;
    return base::Fail(content.error());
  }
  auto fail = [&](const std::string& why) {
    std::string text = "decode settings ";
    text.append(path.string()).append(": ").append(why);
    return base::Fail(std::move(text));
  };
  // Settings name the pairings and the server to sign in to: another user's file (or one a link
  // leads to) is not taken, whoever put it in this user's folder. Root's counts as this user's.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && st.st_uid != ::getuid() && st.st_uid != 0) {
    return base::Fail("read " + path.string() + ": another user's (owned by uid " + std::to_string(st.st_uid) + ")");
  }
  if (content->empty()) return store;
  auto parsed = base::ParseJson(*content);
  if (!parsed) return fail(parsed.error().Message());
  if (parsed->is_null()) return store;
  if (!parsed->is_object()) return fail("not a JSON object");
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) continue;  // decodes as an empty value, which is an absent key
    if (!value.is_string()) return fail("value of \"" + key + "\" is not a string");
    // An empty value means "absent" everywhere else; keep it out of the map.
    if (auto text = value.get<std::string>(); !text.empty()) store->data_.emplace(key, std::move(text));
  }
  return store;
}

}  // namespace quillpost::config
