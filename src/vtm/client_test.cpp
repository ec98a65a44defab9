#include "src/vtm/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakeserver/fake_server.h"

namespace quillpost::vtm {
namespace {

using sablekit::base::Json;
namespace fake = qp_testing::fakeserver;

class VtmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fake::FakeServer::Start().value();
    server->Update([](fake::Model& m) {
      m.token = "tok";
      m.org_id = "org";
    });
  }

  Client client() { return Client(sablekit::session::Session{server->Origin(), "tok", "org", "ua"}); }

  // The decoded filter of each GET of the folder listing.
  std::vector<std::string> folderFilters() {
    std::vector<std::string> out;
    for (const auto& r : server->Requests("GET", "/api/folders")) out.push_back(r.QueryValue("filter"));
    return out;
  }

  std::unique_ptr<fake::FakeServer> server;
  sablekit::base::Context ctx = sablekit::base::Context::Background();
};

TEST_F(VtmClientTest, ListingFollowsCursors) {
  server->Update([](fake::Model& m) {
    m.page_size = 2;
    for (int i = 1; i <= 5; ++i) m.doc_types.push_back(Json{{"id", i}, {"name", std::string("T").append(std::to_string(i))}});
  });
  auto c = client();
  auto types = c.DocTypes(ctx);
  ASSERT_TRUE(types) << types.error().Message();
  ASSERT_EQ(types->size(), 5u);
  EXPECT_EQ(types->back().Name, "T5");
  auto requests = server->Requests("GET", "/api/docTypes");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/docTypes?limit=999");
  EXPECT_EQ(requests[1].target, "/api/docTypes?limit=999&cursor=2");
}

TEST_F(VtmClientTest, ListingStops) {
  struct Case {
    std::string name;
    std::function<Json(int)> page;  // the n-th page, from 1
    std::size_t want_requests;
    std::size_t want_items;
  } cases[] = {
      {"endless cursor",
       [](int n) {
         return Json{{"result", {{{"id", n}}}}, {"cursor", "c " + std::to_string(n)}};
       },
       kMaxListPages, kMaxListPages},
      {"empty cursor",
       [](int) {
         return Json{{"result", {{{"id", 1}}, {{"id", 2}}}}, {"cursor", ""}};
       },
       1, 2},
      {"cursor without items",
       [](int) {
         return Json{{"result", Json::array()}, {"cursor", "more"}};
       },
       1, 0},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    int n = 0;
    server->Route("GET", "/api/stores",
                  [&](const fake::Request&, const fake::Params&) { return fake::JsonResponse(c.page(++n)); });
    auto stores = client().Stores(ctx);
    ASSERT_TRUE(stores) << c.name << ": " << stores.error().Message();
    EXPECT_EQ(stores->size(), c.want_items) << c.name;
    auto requests = server->Requests("GET", "/api/stores");
    EXPECT_EQ(requests.size(), c.want_requests) << c.name;
    if (requests.size() > 2) {
      EXPECT_EQ(requests[2].target, "/api/stores?limit=999&cursor=c+2");
    }
  }
}

TEST_F(VtmClientTest, CachesOnlyNonEmptySuccess) {
  auto c = client();
  // Empty: asked again.
  ASSERT_TRUE(c.Stores(ctx));
  ASSERT_TRUE(c.Stores(ctx));
  EXPECT_EQ(server->Requests("GET", "/api/stores").size(), 2u);

  // A failure is not cached and is returned as the call routine's error.
  server->Update([](fake::Model& m) { m.stores.push_back(Json{{"id", 1}, {"code", "S1"}, {"vars", {{"k", "v"}}}}); });
  server->Script("GET", "/api/stores", {.status = 500, .times = 1});
  auto failed = c.Stores(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Vantorium stores?limit=999: HTTP 500");

  auto ok = c.Stores(ctx);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().Vars.at("k"), "v");
  ASSERT_TRUE(c.Stores(ctx));
  EXPECT_EQ(server->Requests("GET", "/api/stores").size(), 4u);
}

TEST_F(VtmClientTest, ConcurrentCallersShareOneFetch) {
  server->Script("GET", "/api/docTypes",
                 {.body = R"({"result":[{"id":4,"name":"Invoice"}],"cursor":""})", .hang = true, .times = 1});
  auto c = client();
  std::vector<Result<std::vector<DocType>>> results(3, sablekit::base::Fail("not run"));
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { results[0] = c.DocTypes(ctx); });
    ASSERT_TRUE(server->WaitForRequests(1));
    callers.emplace_back([&] { results[1] = c.DocTypes(ctx); });
    callers.emplace_back([&] { results[2] = c.DocTypes(ctx); });
    server->ReleaseHangs();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().Name, "Invoice");
  }
  EXPECT_EQ(server->Requests("GET", "/api/docTypes").size(), 1u);
}

TEST_F(VtmClientTest, FolderPathsFindAndCreate) {
  server->Update([](fake::Model& m) { m.folders.push_back({.id = 10, .name = "Clients"}); });
  auto c = client();
  auto id = c.FolderByPath(ctx, "\\clients\\Acme Ltd/");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(folderFilters(), (std::vector<std::string>{"name:i:clients|parent:n:0", "name:i:Acme Ltd|parent:n:10"}));
  EXPECT_EQ(server->Requests()[1].target, "/api/folders?filter=name%3Ai%3AAcme+Ltd%7Cparent%3An%3A10");
  auto posts = server->Requests("POST", "/api/folders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body), Json::parse(R"({"name":"Acme Ltd","parent":10})"));
  auto model = server->Snapshot();
  ASSERT_EQ(model.folders.size(), 2u);
  EXPECT_EQ(*id, model.folders[1].id);

  // The same path in other letter case and separators comes from the cache.
  server->ClearRequests();
  EXPECT_EQ(c.FolderByPath(ctx, "/CLIENTS/acme ltd").value(), *id);
  EXPECT_TRUE(server->Requests().empty());

  // Empty segments are skipped.
  EXPECT_EQ(c.FolderByPath(ctx, "Clients//Acme Ltd").value(), *id);
  EXPECT_TRUE(server->Requests("POST", "/api/folders").empty());

  // A missing top-level folder is created without "parent"; an empty path asks nothing.
  auto top = c.FolderByPath(ctx, "Archive");
  ASSERT_TRUE(top);
  posts = server->Requests("POST", "/api/folders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body), Json::parse(R"({"name":"Archive"})"));
  server->ClearRequests();
  EXPECT_EQ(c.FolderByPath(ctx, "//\\").value(), 0);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(VtmClientTest, FolderPathFailureHalfWayThenRetry) {
  server->Script("POST", "/api/folders", {.status = 503, .after = 1, .times = 1});
  auto c = client();
  auto failed = c.FolderByPath(ctx, "Top/Mid/Leaf");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Vantorium folders: HTTP 503");
  ASSERT_EQ(server->Snapshot().folders.size(), 1u);

  server->ClearRequests();
  auto id = c.FolderByPath(ctx, "top/mid/leaf");
  ASSERT_TRUE(id) << id.error().Message();
  auto folders = server->Snapshot().folders;
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[1].name, "mid");
  EXPECT_EQ(folders[1].parent, folders[0].id);
  EXPECT_EQ(folders[2].parent, folders[1].id);
  EXPECT_EQ(*id, folders[2].id);
  auto posts = server->Requests("POST", "/api/folders");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0].body), (Json{{"name", "mid"}, {"parent", folders[0].id}}));
}

TEST_F(VtmClientTest, FolderCreatedWithoutIdIsAnError) {
  server->Script("POST", "/api/folders", {.body = R"({"name":"A"})"});
  auto r = client().FolderByPath(ctx, "A/B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create folder: no id returned");
  EXPECT_EQ(server->Requests("POST", "/api/folders").size(), 1u);
}

TEST_F(VtmClientTest, FolderByCode) {
  server->Update([](fake::Model& m) {
    m.folders.push_back({.id = 1, .name = "A", .code = "dup"});
    m.folders.push_back({.id = 2, .name = "B", .code = "dup"});
    m.folders.push_back({.id = 3, .name = "C", .code = "one & only"});
  });
  auto c = client();
  EXPECT_EQ(c.FolderByCode(ctx, "one & only").value(), 3);
  EXPECT_EQ(server->Requests()[0].target, "/api/folders?filter=code%3As%3Aone+%26+only");
  EXPECT_EQ(c.FolderByCode(ctx, "dup").value(), 0);
  EXPECT_EQ(c.FolderByCode(ctx, "dup").value(), 0);
  EXPECT_EQ(c.FolderByCode(ctx, "missing").value(), 0);
  EXPECT_EQ(server->Requests("GET", "/api/folders").size(), 3u);
}

TEST_F(VtmClientTest, LookupValuesWithTheClauseSeparatorAreRefused) {
  server->Update([](fake::Model& m) {
    m.folders.push_back({.id = 5, .name = "x", .code = "c"});
    m.documents.push_back(Json{{"id", 6}, {"name", "a"}});
  });
  auto c = client();
  auto code = c.FolderByCode(ctx, "zzz|code:s:c");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Message(), "folder code \"zzz|code:s:c\" cannot be looked up: it contains \"|\"");
  auto path = c.FolderByPath(ctx, "Top/a|parent:n:0");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "folder name \"a|parent:n:0\" cannot be looked up: it contains \"|\"");
  auto doc = c.FindDocument(ctx, "b|name:s:a");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "document title \"b|name:s:a\" cannot be looked up: it contains \"|\"");
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(VtmClientTest, Documents) {
  auto c = client();
  auto id = c.CreateDocument(ctx, Document{.Name = "Invoice 7", .Type = 5});
  ASSERT_TRUE(id) << id.error().Message();
  auto posts = server->Requests("POST", "/api/documents");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"name":"Invoice 7","type":5})");

  Document patch{.Note = "checked"};
  patch.SetValues({{"total", "12.50"}});
  ASSERT_TRUE(c.PatchDocument(ctx, *id, patch));
  auto patches = server->Requests("PATCH", "/api/documents/" + std::to_string(*id));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"note":"checked","values":[{"field":"total","value":"12.50"}]})");

  auto found = c.FindDocument(ctx, "Invoice 7");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, *id);
  EXPECT_EQ((*found)->Type, 5);
  EXPECT_EQ((*found)->Note, "checked");
  EXPECT_EQ(server->Requests("GET", "/api/documents").back().QueryValue("filter"), "name:s:Invoice 7");
  EXPECT_FALSE(c.FindDocument(ctx, "Nothing").value());

  server->Script("POST", "/api/documents", {.body = R"({"name":"x"})"});
  auto noid = c.CreateDocument(ctx, Document{.Name = "x"});
  ASSERT_FALSE(noid);
  EXPECT_EQ(noid.error().Message(), "create document: no id returned");
}

TEST_F(VtmClientTest, PageCount) {
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {R"([{"n":1},{"n":2},{"n":3}])", 3},
      {R"({"result":[{},{}],"cursor":""})", 2},
      {R"({"cursor":""})", 0},
      {R"("odd")", 0},
  };
  auto c = client();
  for (const auto& cs : cases) {
    server->ClearFaults();
    server->Script("GET", "/api/documents/{id}/pages", {.body = cs.body});
    auto n = c.PageCount(ctx, 42);
    ASSERT_TRUE(n) << cs.body;
    EXPECT_EQ(*n, cs.want) << cs.body;
  }
  EXPECT_EQ(server->Requests().back().target, "/api/documents/42/pages");
}

TEST_F(VtmClientTest, EmailAlert) {
  ASSERT_TRUE(client().EmailAlert(ctx, "Watched folder", "C:\\scan\\a.pdf failed 5 times"));
  auto alerts = server->Snapshot().email_alerts;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (Json{{"Subject", "Watched folder"}, {"Body", "C:\\scan\\a.pdf failed 5 times"}}));
}

// The exact bytes of every body the client sends.
TEST_F(VtmClientTest, WireBodies) {
  auto c = client();
  ASSERT_TRUE(c.FolderByPath(ctx, "Top/Sub"));
  Document doc{.Name = "n",
               .Type = 2,
               .Store = 3,
               .Folder = 4,
               .FT = "a b",
               .Note = "x",
               .AutoFill = true,
               .Values = {{"f1", "v1"}}};
  auto id = c.CreateDocument(ctx, doc);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(c.PatchDocument(ctx, *id, Document{.Note = "y", .AutoFill = true}));
  ASSERT_TRUE(c.EmailAlert(ctx, "S", "B"));

  struct Case {
    const char* method;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"POST",
       "/api/folders",
       {R"({"name":"Top"})", R"({"name":"Sub","parent":)" + std::to_string(*c.FolderByPath(ctx, "Top")) + "}"}},
      {"POST",
       "/api/documents",
       {R"({"name":"n","type":2,"store":3,"folder":4,"ft":"a b","note":"x","auto_fill":true,"values":[{"field":"f1","value":"v1"}]})"}},
      {"PATCH", "/api/documents/" + std::to_string(*id), {R"({"note":"y","auto_fill":true})"}},
      {"POST", "/api/rpc/EmailAlert", {R"({"Subject":"S","Body":"B"})"}},
  };
  for (const auto& cs : cases) {
    std::vector<std::string> got;
    for (const auto& r : server->Requests(cs.method, cs.path)) got.push_back(r.body);
    EXPECT_EQ(got, cs.want) << cs.method << " " << cs.path;
  }
}

TEST(VtmRuleInputs, LinesAndStoreCodes) {
  std::vector<DocType> types = {
      {.Barcodes = {{"Code128", "INV\\d+\r\n\n  PO-\\d{4}  \n"}, {"QR", "IGNORED", true}},
       .Override = BarcodeOverride{{{"QR", "OVR-.*"}}}},
      {.Barcodes = {{"", "\n \t\n"}, {"Code39", "LAST"}}},
  };
  std::vector<Store> stores = {{.Code = "S1"}, {.Code = ""}, {.Code = " S2 "}};
  auto in = BarcodeRuleInputs(types, stores);
  EXPECT_EQ(in.Lines, (std::vector<std::string>{"INV\\d+", "PO-\\d{4}", "OVR-.*", "LAST"}));
  EXPECT_EQ(in.StoreCodes, (std::vector<std::string>{"S1", " S2 "}));
}

TEST(VtmRuleInputs, BarcodeRules) {
  std::vector<DocType> types = {
      {.Barcodes = {{"Code128", "^INV-(?P<storeCode1>[A-Z]+)-\\d+$"}, {"QR", "^SKIP", true}}}};
  auto rules = BarcodeRules(types, {{.Code = "NY"}, {.Code = "LA"}});
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->Match("INV-NY-12"));
  EXPECT_FALSE(rules->Match("INV-SF-12"));
  EXPECT_FALSE(rules->Match("SKIP"));

  EXPECT_EQ(BarcodeRules({{.Barcodes = {{"QR", "(unclosed"}, {"QR", "^ok", true}}}}, {}), nullptr);
  EXPECT_EQ(BarcodeRules({}, {}), nullptr);
}

}  // namespace
}  // namespace quillpost::vtm
