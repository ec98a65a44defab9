// The fake server's data: what the Vantorium REST routes read and change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"

namespace qp_testing::fakeserver {

struct Folder {
  std::int64_t id = 0;
  std::string name;
  std::string code;
  std::int64_t parent = 0;  // 0 for a top-level folder
};

struct Model {
  // The credentials every "/api/" call must carry ("Authorization", "X-Org-ID"); an empty token
  // lets any call through.
  std::string token;
  std::string org_id;
  sablekit::base::Json me = sablekit::base::Json::object();  // the answer to "me"
  std::vector<sablekit::base::Json> doc_types;   // served as they stand
  std::vector<sablekit::base::Json> stores;      // served as they stand
  std::vector<Folder> folders;
  std::vector<sablekit::base::Json> documents;   // objects with an "id"
  std::map<std::int64_t, std::vector<sablekit::base::Json>> pages;  // by document id
  std::vector<sablekit::base::Json> email_alerts;  // bodies received, oldest first
  int page_size = 100;          // items per page of a listing
  std::int64_t next_id = 1000;  // the id the next created folder or document gets

  // A model from the data file of the standalone server: an object with any of the keys "token",
  // "org_id", "me", "doc_types", "stores", "folders", "documents", "pages" (document id → list)
  // and "page_size".
  static sablekit::base::Result<Model> FromJson(const sablekit::base::Json& data);
};

sablekit::base::Json FolderJson(const Folder& folder);

}  // namespace qp_testing::fakeserver
