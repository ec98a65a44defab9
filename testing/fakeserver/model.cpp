#include "testing/fakeserver/model.h"

namespace qp_testing::fakeserver {

using sablekit::base::Json;

Json FolderJson(const Folder& folder) {
  return Json{{"id", folder.id}, {"name", folder.name}, {"code", folder.code}, {"parent", folder.parent}};
}

sablekit::base::Result<Model> Model::FromJson(const Json& data) {
  if (!data.is_object()) return sablekit::base::Fail("fake server data: not a JSON object");
  try {
    Model m;
    m.token = data.value("token", "");
    m.org_id = data.value("org_id", "");
    if (data.contains("me")) m.me = data["me"];
    for (const auto& t : data.value("doc_types", Json::array())) m.doc_types.push_back(t);
    for (const auto& s : data.value("stores", Json::array())) m.stores.push_back(s);
    for (const auto& f : data.value("folders", Json::array())) {
      m.folders.push_back(Folder{f.value("id", std::int64_t{0}), f.value("name", ""), f.value("code", ""),
                                 f.value("parent", std::int64_t{0})});
    }
    for (const auto& d : data.value("documents", Json::array())) m.documents.push_back(d);
    const Json pages = data.value("pages", Json::object());
    for (const auto& [id, list] : pages.items()) {
      m.pages[std::stoll(id)] = list.get<std::vector<Json>>();
    }
    m.page_size = data.value("page_size", 100);
    for (const auto& f : m.folders) m.next_id = std::max(m.next_id, f.id + 1);
    for (const auto& d : m.documents) m.next_id = std::max(m.next_id, d.value("id", std::int64_t{0}) + 1);
    return m;
  } catch (const std::exception& e) {
    return sablekit::base::Fail(std::string("fake server data: ") + e.what());
  }
}

}  // namespace qp_testing::fakeserver
