#include "src/vtm/client.h"

#include <algorithm>
#include <cctype>

#include "sablekit/base/url.h"

namespace quillpost::vtm {

using sablekit::base::Fail;
using sablekit::base::Json;
using sablekit::base::OrderedJson;

namespace {

// The server's filter separates clauses with "|": a value holding one would add clauses of its
// own and could match, and later overwrite, the wrong folder or document.
Result<void> checkLookupValue(const char* what, const std::string& value) {
  if (value.find('|') == std::string::npos) return {};
  return Fail(std::string(what) + " \"" + value + "\" cannot be looked up: it contains \"|\"");
}

// Sends `body` with its keys in the record's order.
Result<void> send(const sablekit::session::Session& s, const Context& ctx, std::string_view method,
                  std::string_view path, const OrderedJson& body, Json* answer) {
  return s.Call(ctx, method, path, &body, answer);
}

template <class T>
Result<T> decode(const Json& answer, const std::string& path) {
  try {
    return answer.get<T>();
  } catch (const Json::exception& e) {
    return Fail("decode answer of " + path.substr(0, path.find('?')) + ": " + e.what());
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimSpace(std::string_view s) {
  const char* space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(space);
  return std::string(s.substr(first, last - first + 1));
}

// Null stands for an empty page.
template <class T>
Result<Page<T>> decodePage(const Json& answer, const std::string& path) {
  Page<T> page;
  if (answer.is_null()) return page;
  if (!answer.is_object()) return Fail("decode answer of " + path.substr(0, path.find('?')) + ": not a page object");
  if (auto it = answer.find("result"); it != answer.end() && !it->is_null()) {
    auto items = decode<std::vector<T>>(*it, path);
    if (!items) return Fail(items.error());
    page.items = std::move(*items);
  }
  if (auto it = answer.find("cursor"); it != answer.end() && !it->is_null()) {
    auto cursor = decode<std::string>(*it, path);
    if (!cursor) return Fail(cursor.error());
    page.cursor = std::move(*cursor);
  }
  return page;
}

}  // namespace

template <class T>
Result<Page<T>> Client::getPage(const Context& ctx, const std::string& path) {
  Json answer;
  if (auto r = S.Call(ctx, "GET", path, nullptr, &answer); !r) return Fail(r.error());
  return decodePage<T>(answer, path);
}

template <class T>
Result<std::vector<T>> Client::list(const Context& ctx, const std::string& path) {
  std::vector<T> all;
  std::string cursor;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::string target = path;
    if (page > 0)
      target += (path.find('?') != std::string::npos ? "&cursor=" : "?cursor=") + sablekit::base::QueryEscape(cursor);
    auto answer = getPage<T>(ctx, target);
    if (!answer) return Fail(answer.error());
    bool last = answer->items.empty() || answer->cursor.empty();
    all.insert(all.end(), std::make_move_iterator(answer->items.begin()), std::make_move_iterator(answer->items.end()));
    if (last) break;
    cursor = std::move(answer->cursor);
  }
  return all;
}

template <class T>
Result<std::vector<T>> Client::cachedList(const Context& ctx, const std::string& path,
                                          std::optional<std::vector<T>>& cache) {
  std::lock_guard lock(mu_);
  if (cache) return *cache;
  auto fetched = list<T>(ctx, path);
  if (fetched && !fetched->empty()) cache = *fetched;
  return fetched;
}

Result<std::vector<DocType>> Client::DocTypes(const Context& ctx) {
  return cachedList(ctx, "docTypes?limit=999", docTypes_);
}

Result<std::vector<Store>> Client::Stores(const Context& ctx) { return cachedList(ctx, "stores?limit=999", stores_); }

Result<std::int64_t> Client::FolderByCode(const Context& ctx, const std::string& code) {
  if (auto ok = checkLookupValue("folder code", code); !ok) return Fail(ok.error());
  const std::string key = "code:" + code;
  {
    std::lock_guard lock(mu_);
    if (auto it = folderMap_.find(key); it != folderMap_.end()) return it->second;
  }
  std::string path = "folders?filter=" + sablekit::base::QueryEscape("code:s:" + code);
  auto answer = getPage<Folder>(ctx, path);
  if (!answer) return Fail(answer.error());
  std::int64_t id = answer->items.size() == 1 ? answer->items.front().ID : 0;
  std::lock_guard lock(mu_);
  folderMap_[key] = id;
  return id;
}

Result<std::int64_t> Client::FolderByPath(const Context& ctx, const std::string& path) {
  std::string clean = path;
  std::replace(clean.begin(), clean.end(), '\\', '/');
  auto first = clean.find_first_not_of('/');
  if (first == std::string::npos) return 0;
  clean = clean.substr(first, clean.find_last_not_of('/') - first + 1);

  const std::string key = "path:" + lower(clean);
  {
    std::lock_guard lock(mu_);
    if (auto it = folderMap_.find(key); it != folderMap_.end()) return it->second;
  }

  std::vector<std::string> segments;
  for (std::size_t start = 0; start <= clean.size();) {
    auto slash = std::min(clean.find('/', start), clean.size());
    if (slash > start) segments.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  for (const auto& segment : segments) {
    if (auto ok = checkLookupValue("folder name", segment); !ok) return Fail(ok.error());
  }

  std::int64_t parent = 0;
  for (const auto& segment : segments) {
    std::string lookup =
        "folders?filter=" + sablekit::base::QueryEscape("name:i:" + segment + "|parent:n:" + std::to_string(parent));
    auto answer = getPage<Folder>(ctx, lookup);
    if (!answer) return Fail(answer.error());
    if (!answer->items.empty()) {
      parent = answer->items.front().ID;
      continue;
    }
    Json created;
    if (auto r = send(S, ctx, "POST", "folders", OrderedJson(NewFolder{segment, parent}), &created); !r) {
      return Fail(r.error());
    }
    auto folder = decode<Folder>(created, "folders");
    if (!folder) return Fail(folder.error());
    // Without an id the next folder would be made at the top level instead of inside this one.
    if (folder->ID == 0) return Fail("create folder: no id returned");
    parent = folder->ID;
  }

  std::lock_guard lock(mu_);
  folderMap_[key] = parent;
  return parent;
}

Result<std::int64_t> Client::CreateDocument(const Context& ctx, const Document& doc) {
  Json answer;
  if (auto r = send(S, ctx, "POST", "documents", OrderedJson(doc), &answer); !r) return Fail(r.error());
  auto created = decode<Document>(answer, "documents");
  if (!created) return Fail(created.error());
  if (created->ID == 0) return Fail("create document: no id returned");
  return created->ID;
}

Result<void> Client::PatchDocument(const Context& ctx, std::int64_t id, const Document& doc) {
  return send(S, ctx, "PATCH", "documents/" + std::to_string(id), OrderedJson(doc), nullptr);
}

Result<std::optional<Document>> Client::FindDocument(const Context& ctx, const std::string& name) {
  if (auto ok = checkLookupValue("document title", name); !ok) return Fail(ok.error());
  std::string path = "documents?filter=" + sablekit::base::QueryEscape("name:s:" + name);
  auto answer = getPage<Document>(ctx, path);
  if (!answer) return Fail(answer.error());
  if (answer->items.empty()) return std::nullopt;
  return std::optional<Document>(std::move(answer->items.front()));
}

Result<int> Client::PageCount(const Context& ctx, std::int64_t id) {
  Json answer;
  if (auto r = S.Call(ctx, "GET", "documents/" + std::to_string(id) + "/pages", nullptr, &answer); !r) {
    return Fail(r.error());
  }
  if (answer.is_array()) return static_cast<int>(answer.size());
  if (answer.is_object()) {
    if (auto it = answer.find("result"); it != answer.end() && it->is_array()) return static_cast<int>(it->size());
  }
  return 0;
}

Result<void> Client::EmailAlert(const Context& ctx, const std::string& subject, const std::string& body) {
  return send(S, ctx, "POST", "rpc/EmailAlert", OrderedJson(EmailAlertBody{subject, body}), nullptr);
}

RuleInputs BarcodeRuleInputs(const std::vector<DocType>& docTypes, const std::vector<Store>& stores) {
  RuleInputs in;
  for (const auto& type : docTypes) {
    for (const auto& def : type.AllBarcodes()) {
      if (def.Ignore) continue;
      std::size_t start = 0;
      while (start <= def.Format.size()) {
        auto nl = std::min(def.Format.find('\n', start), def.Format.size());
        if (auto line = trimSpace(std::string_view(def.Format).substr(start, nl - start)); !line.empty()) {
          in.Lines.push_back(std::move(line));
        }
        start = nl + 1;
      }
    }
  }
  for (const auto& store : stores) {
    if (!store.Code.empty()) in.StoreCodes.push_back(store.Code);
  }
  return in;
}

std::shared_ptr<const sablekit::pipeline::Rules> BarcodeRules(const std::vector<DocType>& docTypes,
                                                              const std::vector<Store>& stores) {
  auto in = BarcodeRuleInputs(docTypes, stores);
  return sablekit::pipeline::NewRules(in.Lines, in.StoreCodes);
}

}  // namespace quillpost::vtm
