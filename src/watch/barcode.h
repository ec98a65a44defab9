// Barcode grouping of a watched file's pages: the organisation's barcode patterns, the pages
// grouped into one document per barcode, and the store a group's values choose.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/vtm/records.h"

namespace re2 {
class RE2;
}

namespace quillpost::watch {

// One barcode pattern and the document type it belongs to.
struct Format {
  std::shared_ptr<const re2::RE2> re;
  vtm::DocType docType;
};

// One document to be made from a barcode-split file.
struct Group {
  std::string code;                           // the barcode that opened it; "" for the fallback group
  std::optional<vtm::DocType> docType;        // none for the fallback group
  std::map<std::string, std::string> values;  // value name -> text, from the pattern's groups
  std::vector<int> pages;                     // page indexes, ascending
};

// The patterns of every document type in order: each non-empty trimmed line of each barcode
// definition that is not ignored (the type's own, then its override's). Lines that do not compile
// are left out.
std::vector<Format> Formats(const std::vector<vtm::DocType>& docTypes);

// Groups pages by the first barcode on each page that a pattern matches; pages without one follow
// the previous decided page, pages before the first match join the first group. Also returns all
// barcode texts in page order. No match at all gives one group of every page.
std::pair<std::vector<Group>, std::vector<std::string>> GroupPages(const std::vector<std::vector<std::string>>& pages,
                                                                   const std::vector<Format>& formats);

// The store whose variable matches a value (exactly, or as a pattern found in it), else the store
// whose code is the value "storeCode" (which is removed from `values`), else 0.
std::int64_t StoreFor(const std::vector<vtm::Store>& stores, std::map<std::string, std::string>& values);

}  // namespace quillpost::watch
