#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "src/localapi/agent_fixture_test.h"

namespace quillpost::localapi {
namespace {

using namespace testing;  // the fixture
using ::testing::HasSubstr;

// The outcome of one call: its result as JSON text, or "error: " and the error's text. User errors
// are marked, so that a plain error passed on by mistake shows.
std::string outcome(const sablekit::base::Result<Json>& r) {
  if (r) return r->dump();
  return std::string(r.error().As<agent::UserError>() != nullptr ? "error: " : "plain error: ") + r.error().Message();
}

struct Case {
  std::string name;
  std::string method;
  std::string args;
  bool fromOwn = true;  // the caller is paired with the signed-in server
  std::string want;     // outcome(); a prefix when it ends in "*"
};

void runTable(AgentFixture& t, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = outcome(t.call(c.fromOwn ? t.own : t.other, c.method, c.args));
    if (c.want.ends_with("*")) {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(LocalAPICall, TableWhileSignedIn) {
  AgentFixture t;
  ASSERT_TRUE(t.signIn());
  std::filesystem::create_directories(t.dir / "list" / "sub");
  qp_testing::WriteFile(t.dir / "list" / "a.txt", "a");
  const std::string list = (t.dir / "list").string();
  runTable(
      t,
      {
          {"unknown method", "GetScanners", "[]", true, "error: unknown method GetScanners"},
          {"case matters", "getversion", "[]", true, "error: unknown method getversion"},
          {"version", "GetVersion", "[]", true, R"("1.2.3")"},
          {"version, extra arguments", "GetVersion", "[1,2]", true, R"("1.2.3")"},
          {"widgets", "InitWidget", "[]", true, "error: Not supported by this Quillpost"},
          {"widgets open", "OpenWidget", R"(["x"])", true, "error: Not supported by this Quillpost"},
          // Documents of the signed-in server, from its own pages only.
          {"document by number", "TestClient", "[12]", true, R"({"id":12,"name":"Invoice"})"},
          {"document by text", "TestClient", R"(["12"])", true, R"({"id":12,"name":"Invoice"})"},
          {"fraction", "TestClient", "[12.5]", true, "error: invalid document id"},
          {"exponent text", "TestClient", R"(["1e3"])", true, "error: invalid document id"},
          {"beyond 64 bits", "TestClient", "[18446744073709551616]", true, "error: invalid document id"},
          {"not a number", "TestClient", R"(["abc"])", true, "error: argument 0: not a number"},
          {"a flag", "TestClient", "[true]", true, "error: argument 0: want a number, got true"},
          {"no id", "TestClient", "[]", true, "error: missing argument 0"},
          {"document, other server", "TestClient", "[12]", false, "error: Quillpost is signed in to another server"},
          // Folder listings; an argument of the wrong kind counts as none.
          {"roots", "ListDir", "[]", true, R"([{"name":"/","path":"/","type":"folder"}])"},
          {"roots for a number", "ListDir", "[5]", true, R"([{"name":"/","path":"/","type":"folder"}])"},
          {"a folder", "ListDir", Json::array({list}).dump(), true,
           Json::array({{{"name", "sub"}, {"path", list + "/sub"}, {"type", "folder"}},
                        {{"name", "a.txt"}, {"path", list + "/a.txt"}, {"type", "file"}}})
               .dump()},
          // Queuing a local file.
          {"upload, other server", "UploadDocument", R"(["5","/x","false","false"])", false,
           "error: Quillpost is signed in to another server"},
          {"upload, no document", "UploadDocument", R"(["0","/x","false","false"])", true,
           "error: UploadDocument requires a positive document ID"},
          {"upload, missing path", "UploadDocument", R"(["5"])", true, "error: UploadDocument: missing*"},
          {"upload, missing file", "UploadDocument", R"(["5","/no/such/file","false","true"])", true, "error: *"},
          // Import jobs.
          {"import, no path", "ImportCSV", "[]", true, "error: missing argument 0"},
          {"import, other server", "ImportCSV", R"(["/x.csv"])", false,
           "error: Quillpost is signed in to another server"},
          {"import, missing file", "ImportCSV", R"(["/no/such.csv"])", true, "error: CSV file not found: /no/such.csv"},
          {"delete, no id", "DeleteImportJob", "[]", true, "error: missing argument 0"},
          {"delete, other server", "DeleteImportJob", R"(["x"])", false,
           "error: Quillpost is signed in to another server"},
          {"delete, not an id", "DeleteImportJob", R"(["x"])", true, "error: unknown import"},
          {"jobs", "ListImportJobs", "[]", true, "{}"},
      });
  auto caps = t.call(t.other, "GetCapabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["Version"], "1.2.3");
  EXPECT_EQ(outcome(t.call("", "GetVersion")), "error: missing origin");
  EXPECT_EQ(outcome(t.call("", "Nope")), "error: unknown method Nope");  // the name first
}

TEST(LocalAPICall, TableWhileSignedOut) {
  AgentFixture t;
  runTable(t, {
                  {"document", "TestClient", "[12]", true, "error: Quillpost is not signed in"},
                  {"bad id before sign-in", "TestClient", "[1.5]", true, "error: invalid document id"},
                  // The signed-in check comes before the arguments are read.
                  {"upload", "UploadDocument", "[]", true, "error: Quillpost is not signed in"},
                  {"import", "ImportCSV", R"(["/x.csv"])", true, "error: Quillpost is not signed in"},
                  {"delete", "DeleteImportJob", R"(["x"])", true, "error: Quillpost is not signed in"},
              });
}

TEST(LocalAPICall, WithoutImportRunner) {
  AgentFixture t;
  t.api.Importer = nullptr;
  ASSERT_TRUE(t.signIn());
  runTable(t, {
                  {"import", "ImportCSV", R"(["/x.csv"])", true, "error: Not supported by this Quillpost"},
                  {"import checks its argument first", "ImportCSV", "[]", true, "error: missing argument 0"},
                  {"delete", "DeleteImportJob", R"(["x"])", true, "error: Not supported by this Quillpost"},
                  {"list", "ListImportJobs", "[]", true, "{}"},
              });
}

TEST(LocalAPICall, SetSessionOnlyForTheCallersServer) {
  AgentFixture t;
  std::string upper = t.own;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  runTable(t, {
                  {"one argument", "SetSession", R"([""])", true, "error: missing argument 1"},
                  {"token a number", "SetSession", R"(["", 5])", true, "error: argument 1: want a string, got 5"},
                  {"another server", "SetSession", Json::array({t.other, "tok", "org"}).dump(), true, "false"},
                  {"the production API for another page", "SetSession", R"(["", "tok", "org"])", true, "false"},
              });
  EXPECT_FALSE(t.agent.Session().has_value());

  // The caller's own server, written with a trailing slash and in capitals.
  EXPECT_EQ(outcome(t.call(t.own, "SetSession", Json::array({upper + "//", "tok", "org", "Browser/1", true}).dump())),
            "true");
  ASSERT_TRUE(t.agent.Session().has_value());
  EXPECT_EQ(t.agent.User().Email, "ada@example.com");
  EXPECT_NE(t.store->Get("Session"), "");  // remembered

  // A wrong token for the right server is the agent's refusal.
  EXPECT_EQ(outcome(t.call(t.own, "SetSession", Json::array({t.own, "wrong", "org", "", true}).dump())), "false");

  // An empty base URL means the production API, which only its own pages may name.
  t.agent.DefaultOrigin = t.own;
  EXPECT_EQ(outcome(t.call(t.own, "SetSession", R"(["", "tok", "org", "", "not a flag"])")), "true");
}

// The remembered sign-in is a credential: it goes only to pages of the server it belongs to, and
// only those pages may replace it.
TEST(LocalAPICall, SessionSettingRules) {
  AgentFixture t;
  ASSERT_TRUE(t.signIn());
  const std::string stored = t.store->Get("Session");
  ASSERT_NE(stored, "");
  ASSERT_TRUE(t.store->Set("Theme", "dark"));

  auto hasSession = [&](const std::string& origin, const std::string& args = "[]") {
    auto r = t.call(origin, "GetUserConfig", args);
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->contains("Session") && !(*r)["Session"].get<std::string>().empty();
  };
  EXPECT_TRUE(hasSession(t.own));
  EXPECT_FALSE(hasSession(t.other));
  EXPECT_EQ(outcome(t.call(t.other, "GetUserConfig", R"(["Session"])")), R"({"Session":""})");
  EXPECT_EQ(outcome(t.call(t.other, "GetUserConfig", R"(["Theme"])")), R"({"Theme":"dark"})");

  const std::string foreignRecord = Json{{"BaseUrl", t.other}, {"Token", "x"}, {"OrgId", "o"}}.dump();
  const std::string ownRecord = Json{{"BaseUrl", t.own}, {"Token", "tok"}, {"OrgId", "org"}}.dump();
  runTable(t,
           {
               {"no key", "SetUserConfig", "[]", true, "error: missing argument 0"},
               {"key not a text", "SetUserConfig", "[3]", true, "error: argument 0: want a string, got 3"},
               {"allowed origins", "SetUserConfig", R"(["AllowedOrigins", "https://*"])", true, "error: *"},
               {"another server's record", "SetUserConfig", Json::array({"Session", foreignRecord}).dump(), true,
                "error: invalid session"},
               {"replacing from another server", "SetUserConfig", Json::array({"Session", foreignRecord}).dump(), false,
                "error: invalid session"},
               {"clearing from another server", "SetUserConfig", R"(["Session", ""])", false, "error: invalid session"},
               {"own record", "SetUserConfig", Json::array({"Session", ownRecord}).dump(), true, "null"},
               {"plain setting", "SetUserConfig", R"(["Theme", "light"])", false, "null"},
           });
  EXPECT_EQ(t.store->Get("Theme"), "light");
  EXPECT_EQ(t.store->Get("Session"), ownRecord);

  // Signed out (which forgets the sign-in), a record still goes to its own server's pages and no
  // other.
  t.agent.SignOut();
  EXPECT_FALSE(hasSession(t.own));
  ASSERT_TRUE(t.store->Set("Session", ownRecord));
  EXPECT_TRUE(hasSession(t.own));
  EXPECT_FALSE(hasSession(t.other));

  // Signed in to one server while the remembered record is another's: pages of the record's
  // server do not see it either while the other server is signed in.
  ASSERT_TRUE(t.store->Set("Session", foreignRecord));
  ASSERT_TRUE(t.signIn(/*remember=*/false));
  EXPECT_FALSE(hasSession(t.other));
  EXPECT_FALSE(hasSession(t.other, R"(["Session"])"));
  EXPECT_FALSE(hasSession(t.own));
}

TEST(LocalAPICall, UploadDocumentQueuesTheFile) {
  AgentFixture t;
  ASSERT_TRUE(t.signIn());
  const auto file = t.dir / "in" / "scan.pdf";
  qp_testing::WriteFile(file, "%PDF-1.4 a page");
  EXPECT_EQ(outcome(t.call(t.own, "UploadDocument", Json::array({"5", file.string(), "false", "false"}).dump())),
            "null");
  EXPECT_FALSE(std::filesystem::exists(file));  // moved into the queue
  // The queue's worker attaches it to the document; a call's upload reports to no pairing.
  auto done = t.outbox.WaitForDone(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err.has_value());
  EXPECT_EQ(t.uploads->AttachedByName().count("scan.pdf"), 1u);
  EXPECT_TRUE(t.outbox.All().empty());
}

TEST(LocalAPICall, ImportJobsFromTheSignedInServer) {
  AgentFixture t;
  ASSERT_TRUE(t.signIn());
  const auto csv = t.dir / "in" / "list.csv";
  qp_testing::WriteFile(csv, "");
  EXPECT_EQ(outcome(t.call(t.own, "ImportCSV", Json::array({csv.string()}).dump())), "null");
  t.imports.Wait();
  auto jobs = t.call(t.own, "ListImportJobs");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const std::string id = jobs->begin().key();
  EXPECT_EQ((*jobs)[id]["Path"], csv.string());
  EXPECT_FALSE((*jobs)[id].contains("BaseURL"));  // browsers do not see whose job it is

  EXPECT_EQ(outcome(t.call(t.other, "DeleteImportJob", Json::array({id}).dump())),
            "error: Quillpost is signed in to another server");
  EXPECT_EQ(t.call(t.own, "ListImportJobs")->size(), 1u);
  EXPECT_EQ(outcome(t.call(t.own, "DeleteImportJob", Json::array({id}).dump())), "null");
  EXPECT_EQ(outcome(t.call(t.own, "ListImportJobs")), "{}");
}

}  // namespace
}  // namespace quillpost::localapi
