// The agent's client for the document side of the server's REST API: document types, stores,
// folders, documents, page counts, e-mail alerts, and the inputs of the barcode rules. A client is
// made for one use (a rule refresh, an import run, a watcher session); its caches live as long as
// it does and are never evicted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/session/session.h"
#include "src/vtm/records.h"

namespace quillpost::vtm {

using sablekit::base::Context;
using sablekit::base::Result;

// The most pages a listing asks for.
inline constexpr int kMaxListPages = 50;

// One page of a list answer: {"result": [...], "cursor": "..."}; the cursor is empty on the last.
template <class T>
struct Page {
  std::vector<T> items;
  std::string cursor;
};

class Client {
 public:
  explicit Client(sablekit::session::Session s) : S(std::move(s)) {}

  // Every document type, paged; cached once fetched and not empty. Concurrent callers wait for
  // one fetch and share it.
  Result<std::vector<DocType>> DocTypes(const Context& ctx);
  // Every store, paged; cached like DocTypes.
  Result<std::vector<Store>> Stores(const Context& ctx);

  // The id of the one folder with this code, else 0 (cached, 0 included).
  Result<std::int64_t> FolderByCode(const Context& ctx, const std::string& code);
  // The id of the folder at this path ("/" or "\" between names, letter case ignored), creating
  // the folders that are missing; 0 for an empty path.
  Result<std::int64_t> FolderByPath(const Context& ctx, const std::string& path);

  // The new document's id.
  Result<std::int64_t> CreateDocument(const Context& ctx, const Document& doc);
  Result<void> PatchDocument(const Context& ctx, std::int64_t id, const Document& doc);
  // The first document with this exact title, if any.
  Result<std::optional<Document>> FindDocument(const Context& ctx, const std::string& name);
  // How many pages the document has (0 for an answer of an unknown shape).
  Result<int> PageCount(const Context& ctx, std::int64_t id);
  Result<void> EmailAlert(const Context& ctx, const std::string& subject, const std::string& body);

  const sablekit::session::Session S;

 private:
  template <class T>
  Result<std::vector<T>> list(const Context& ctx, const std::string& path);
  template <class T>
  Result<std::vector<T>> cachedList(const Context& ctx, const std::string& path, std::optional<std::vector<T>>& cache);
  template <class T>
  Result<Page<T>> getPage(const Context& ctx, const std::string& path);

  std::mutex mu_;
  std::optional<std::vector<DocType>> docTypes_;   // guarded by mu_; held across its fetch
  std::optional<std::vector<Store>> stores_;       // guarded by mu_; held across its fetch
  std::map<std::string, std::int64_t> folderMap_;  // guarded by mu_; "code:<code>" and "path:<lower-cased path>"
};

// What the barcode rules are built from: the rule expressions of every definition that is not
// ignored (one per non-empty trimmed line of its format, types and definitions in order), and the
// codes of the stores that have one.
struct RuleInputs {
  std::vector<std::string> Lines;
  std::vector<std::string> StoreCodes;
};
RuleInputs BarcodeRuleInputs(const std::vector<DocType>& docTypes, const std::vector<Store>& stores);
// The organisation's barcode rules; null when no rule expression compiles.
std::shared_ptr<const sablekit::pipeline::Rules> BarcodeRules(const std::vector<DocType>& docTypes,
                                                              const std::vector<Store>& stores);

}  // namespace quillpost::vtm
