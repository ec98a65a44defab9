#include "src/app/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "src/config/store.h"
#include "src/shell/headless.h"
#include "testing/support/eventually.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

using shell::Headless;

TEST(AllowedOrigins, AcceptedEntriesAreSavedInTheFormTheFilterMatches) {
  struct Case {
    std::string in;
    std::string saved;
    std::string browserSends;  // an origin the saved pattern must admit
  };
  const Case cases[] = {
      {"https://intranet.example.com", "https://intranet.example.com", "https://intranet.example.com"},
      {"  https://*.example.org/  ", "https://*.example.org", "https://a.example.org"},
      {"https://*.example.org///", "https://*.example.org", "https://b.c.example.org"},
      {"http://localhost:*", "http://localhost:*", "http://localhost:5173"},
      {"HTTPS://Docs.Example.COM", "https://docs.example.com", "https://docs.example.com"},
      {"https://example.net:443", "https://example.net", "https://example.net"},
      {"http://example.net:80", "http://example.net", "http://example.net"},
      {"https://example.net:8443", "https://example.net:8443", "https://example.net:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    auto r = NormaliseOrigins({c.in});
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    ASSERT_EQ(*r, std::vector<std::string>{c.saved}) << c.in;
    EXPECT_TRUE(localapi::MatchOrigin(c.saved, c.browserSends)) << c.saved;
  }
}

TEST(AllowedOrigins, EntriesTheFilterCouldNeverMatchAreRefused) {
  const std::string refused[] = {
      "example.com",                  // no scheme
      "https://example.com/app",      // a path
      "https://example.com/app/",     // a path, trailing "/" removed first
      "https://example.com?x=1",      // a query
      "https://example.com/?x=1",     // a query after "/"
      "https://user:pw@example.com",  // user info
      "https://example.com#top",      // a fragment
      "ftp://example.com",            // another scheme
      "file:///etc",                  // no host
      "javascript:alert(1)",          // no host
      "https://*example.com",         // a wildcard that is not a subdomain wildcard
      "https://a.*.example.com",      // wildcard inside
      "https://[::1]:8080",           // IPv6 literals are not matched
      "https://",                     // no host
  };
  for (const auto& e : refused) {
    auto r = NormaliseOrigins({e});
    ASSERT_FALSE(r) << e << " accepted as " << (r ? (*r)[0] : "");
    std::string trimmed = e;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    EXPECT_EQ(r.error().Message(), "not an origin: " + trimmed + " (use https://host or https://*.host)");
  }
  auto skipped = NormaliseOrigins({"", "  ", "/", "https://a.example"});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::vector<std::string>{"https://a.example"});
}

class NoScanners final : public scan::Backend {
 public:
  base::Result<std::vector<scan::Device>> List(const base::Context&) override { return std::vector<scan::Device>{}; }
  base::Result<std::vector<scan::Prop>> Props(const base::Context&, const std::string&) override {
    return base::Fail("scanner not found");
  }
  base::Result<void> Scan(const base::Context&, const std::string&, const scan::Settings&,
                          const scan::PageFunc&) override {
    return base::Fail("no");
  }
  base::Result<void> Stop(const std::string&) override { return {}; }
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    store_ = std::move(*config::Open(dir_ / "config.json"));
    agent_.Config = store_.get();
    agent_.Backend = &backend_;
    st_.Version = "1.2.3";
    st_.Config = store_.get();
    st_.Agent = &agent_;
    st_.Origins = &origins_;
    st_.Log = sablekit::log::Logger(records_);
    app_ = std::make_unique<Headless>(shell::AppOptions{
        .Name = "Quillpost", .Methods = svc_.Methods(), .AutostartDir = dir_ / "autostart", .Executable = "/opt/qp"});
    st_.App = app_.get();
  }

  base::Result<base::OrderedJson> call(const std::string& method, base::Json args = base::Json::array()) {
    return app_->Call(std::string(kServicePrefix) + method, args);
  }

  qp_testing::TempDir dir_;
  std::shared_ptr<qp_testing::LogRecords> records_ = std::make_shared<qp_testing::LogRecords>();
  std::unique_ptr<config::Store> store_;
  NoScanners backend_;
  agent::Agent agent_;
  localapi::Origins origins_{{"https://built.in"}, {}};
  State st_;
  AppService svc_{st_};
  std::unique_ptr<Headless> app_;
};

TEST_F(ServiceTest, EveryMethodIsBound) {
  const char* names[] = {
      "GetState",      "ListScanners", "DeviceProps", "GetDeviceSettings", "SetDeviceSettings", "SetAllowedOrigins",
      "PairRemote",    "UnpairRemote", "Unpair",      "SignOut",           "SetLoginItem",      "RemoveLegacyAgents",
      "Logs",          "CopyLogs",     "SubmitIssue", "CopyText",          "CheckForUpdate",    "OpenVantorium",
      "InstallUpdate", "OpenURL"};
  const auto methods = svc_.Methods();
  EXPECT_EQ(methods.size(), std::size(names));
  for (const char* n : names) EXPECT_TRUE(methods.contains(std::string(kServicePrefix) + n)) << n;
}

TEST_F(ServiceTest, MalformedArgumentsAreErrors) {
  struct Case {
    std::string method;
    base::Json args;
  };
  const Case cases[] = {
      {"DeviceProps", base::Json::array()},
      {"DeviceProps", base::Json::array({42})},
      {"SetDeviceSettings", base::Json::array({"dev"})},
      {"SetDeviceSettings", base::Json::array({"dev", {{"DPI", "many"}}})},
      {"SetAllowedOrigins", base::Json::array({"https://a.example"})},
      {"SetAllowedOrigins", base::Json::array({base::Json::array({1, 2})})},
      {"SetLoginItem", base::Json::array({"yes"})},
      {"SubmitIssue", base::Json::object()},
      {"OpenURL", base::Json::array({nullptr})},
      {"Unpair", base::Json::array()},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    EXPECT_FALSE(r) << c.method << " " << c.args.dump();
  }
  EXPECT_FALSE(app_->Call("main.AppService.Nope", base::Json::array()));
}

TEST_F(ServiceTest, SetAllowedOriginsSavesAndApplies) {
  ASSERT_TRUE(call("SetAllowedOrigins",
                   base::Json::array({base::Json::array({" https://*.example.org/ ", "", "http://localhost:*"})})));
  EXPECT_EQ(store_->Get("AllowedOrigins"), R"(["https://*.example.org","http://localhost:*"])");
  EXPECT_TRUE(origins_.Allowed("https://a.example.org"));
  EXPECT_EQ((*call("GetState"))["AllowedOrigins"], base::OrderedJson({"https://*.example.org", "http://localhost:*"}));

  // One bad entry saves and applies nothing.
  auto r = call("SetAllowedOrigins", base::Json::array({base::Json::array({"https://ok.example", "intranet"})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not an origin: intranet (use https://host or https://*.host)");
  EXPECT_EQ(store_->Get("AllowedOrigins"), R"(["https://*.example.org","http://localhost:*"])");
  EXPECT_FALSE(origins_.Allowed("https://ok.example"));

  // An empty list saves null and clears the user patterns.
  ASSERT_TRUE(call("SetAllowedOrigins", base::Json::array({base::Json::array()})));
  EXPECT_EQ(store_->Get("AllowedOrigins"), "null");
  EXPECT_EQ(origins_.Patterns(), std::vector<std::string>{"https://built.in"});
  EXPECT_TRUE((*call("GetState"))["AllowedOrigins"].is_null());
}

TEST_F(ServiceTest, StateDocument) {
  const base::OrderedJson s = *call("GetState");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  const std::vector<std::string> want{"Version", "Beta",       "Platform",       "Decoder",         "SignedIn",
                                      "User",    "Remembered", "LoginItem",      "Managed",         "AutoUpdate",
                                      "Legacy",  "LegacyNote", "AllowedOrigins", "DefaultOrigins",  "Update",
                                      "UpdateError", "Remote", "Pairings", "DataPort", "ClipboardAccess",
                                      "DefaultAPIHost"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(s["Version"], "1.2.3");
  EXPECT_EQ(s["Platform"], "linux");
  EXPECT_EQ(s["Decoder"], "zxing-cpp");
  EXPECT_EQ(s["SignedIn"], false);
  EXPECT_EQ(s["User"]["Email"], "");
  EXPECT_TRUE(s["Legacy"].is_null());
  EXPECT_TRUE(s["Update"].is_null());
  EXPECT_EQ(s["UpdateError"], "");
  EXPECT_TRUE(s["Pairings"].is_null());
  EXPECT_EQ(s["DataPort"], 0);
  EXPECT_EQ(s["ClipboardAccess"], "allow");
  EXPECT_EQ(s["DefaultAPIHost"], "app.vantorium.example");
  EXPECT_EQ(s["LoginItem"], false);
  EXPECT_EQ(s["Remembered"], false);
}

TEST_F(ServiceTest, LoginItem) {
  ASSERT_TRUE(call("SetLoginItem", base::Json::array({true})));
  const auto entry = dir_ / "autostart" / "vantorium-quillpost.desktop";
  const std::string text = qp_testing::ReadFile(entry);
  EXPECT_NE(text.find("Exec=/opt/qp\n"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ((*call("GetState"))["LoginItem"], true);
  ASSERT_TRUE(call("SetLoginItem", base::Json::array({false})));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ((*call("GetState"))["LoginItem"], false);

  st_.Managed = true;
  for (bool on : {true, false}) {
    auto r = call("SetLoginItem", base::Json::array({on}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kManagedRefusal);
  }
  EXPECT_EQ((*call("GetState"))["LoginItem"], true);
}

TEST_F(ServiceTest, DeviceSettings) {
  EXPECT_EQ(*call("GetDeviceSettings", base::Json::array({"wia-1"})), base::OrderedJson::object());
  ASSERT_TRUE(call("SetDeviceSettings", base::Json::array({"wia-1", {{"DPI", 300}, {"PixelType", "Gray"}}})));
  EXPECT_EQ(store_->Get("Device:wia-1"), R"({"DPI":300,"PixelType":"Gray"})");
  EXPECT_EQ(*call("GetDeviceSettings", base::Json::array({"wia-1"})),
            base::OrderedJson({{"DPI", 300}, {"PixelType", "Gray"}}));
}

TEST_F(ServiceTest, ScannersListIsNeverNull) {
  auto r = call("ListScanners");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_array());
  EXPECT_TRUE(r->empty());
  auto props = call("DeviceProps", base::Json::array({"x"}));
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().Message(), "scanner not found");
}

TEST_F(ServiceTest, OpenURLOpensOnlyWebLinks) {
  for (const char* bad :
       {"file:///etc/passwd", "javascript:alert(1)", "vantorium-quillpost://pair?code=x", "not a link", ""}) {
    auto r = call("OpenURL", base::Json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid link");
  }
  ASSERT_TRUE(call("OpenURL", base::Json::array({"https://download.example/x.msi"})));
  EXPECT_EQ(app_->Opened(), std::vector<std::string>{"https://download.example/x.msi"});
  app_->FailBrowser(true);
  EXPECT_FALSE(call("OpenURL", base::Json::array({"http://a.example"})));
}

TEST_F(ServiceTest, SubmitIssue) {
  std::string server, text;
  base::OrderedJson state;
  svc_.Submit = [&](const base::Context& ctx, const std::string& s, const std::string& t,
                    const base::OrderedJson& st) -> base::Result<std::string> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    server = s;
    text = t;
    state = st;
    return std::string("R-77");
  };
  auto r = call("SubmitIssue", base::Json::array({"it broke"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base::OrderedJson({{"Receipt", "R-77"}, {"Copied", true}}));
  EXPECT_EQ(server, "https://app.vantorium.example");
  EXPECT_EQ(text, "it broke");
  EXPECT_EQ(state["Version"], "1.2.3");
  EXPECT_EQ(app_->ClipboardText(base::Context::Background()), "R-77");

  app_->FailClipboard(true);
  r = call("SubmitIssue", base::Json::array({"again"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["Copied"], false);
  EXPECT_EQ(*call("CopyText", base::Json::array({"x"})), false);

  svc_.Submit = [](const base::Context&, const std::string&, const std::string&,
                   const base::OrderedJson&) -> base::Result<std::string> { return base::Fail("server said no"); };
  r = call("SubmitIssue", base::Json::array({"x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server said no");
}

TEST_F(ServiceTest, UpdatesThroughTheService) {
  st_.Updates.Check = [](const base::Context& ctx) {
    EXPECT_TRUE(ctx.Deadline().has_value());
    return update::Checked{update::Result{"1.2.3", "v2.0.0", true, "https://d.example/p.msi"}, std::nullopt};
  };
  auto r = call("CheckForUpdate");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      base::OrderedJson(
          {{"Current", "1.2.3"}, {"Latest", "v2.0.0"}, {"Newer", true}, {"DownloadURL", "https://d.example/p.msi"}}));
  EXPECT_EQ((*call("GetState"))["Update"]["Latest"], "v2.0.0");
  st_.Managed = true;
  auto inst = call("InstallUpdate");
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Message(), kManagedRefusal);
}

// The page shows the last check's outcome: a failed check (the start-up one, which nobody awaits,
// too) is told to the page and shown until a check succeeds; the last good result stays.
TEST_F(ServiceTest, TheLastUpdateChecksFailureReachesThePage) {
  const update::Checked failed{update::Result{}, base::Error("feed unreachable")};
  const update::Checked found{update::Result{"1.2.3", "v2.0.0", true, "https://d.example/p.msi"}, std::nullopt};
  struct Step {
    update::Checked checked;
    std::string error;
    std::string latest;  // "" for no result
  };
  const Step steps[] = {{failed, "feed unreachable", ""}, {found, "", "v2.0.0"}, {failed, "feed unreachable", "v2.0.0"}};
  for (const auto& step : steps) {
    app_->ClearEvents();
    (void)st_.UpdateChecked(step.checked);
    ASSERT_EQ(app_->Events().size(), 1u);
    EXPECT_EQ(app_->Events()[0].Name, "state");
    const auto s = *call("GetState");
    EXPECT_EQ(s["UpdateError"], step.error);
    EXPECT_EQ(step.latest.empty() ? s["Update"].is_null() : s["Update"]["Latest"] == step.latest, true) << s.dump();
  }
}

TEST_F(ServiceTest, SignOutRefreshesThePage) {
  app_->ClearEvents();
  ASSERT_TRUE(call("SignOut"));
  ASSERT_EQ(app_->Events().size(), 1u);
  EXPECT_EQ(app_->Events()[0].Name, "state");
}

TEST_F(ServiceTest, RemoveLegacyAgentsReturnsAtOnce) {
  std::promise<void> ran;
  st_.Legacy.Installed = [&]() -> base::Result<std::vector<LegacyProduct>> {
    ran.set_value();
    return std::vector<LegacyProduct>{{"Old", "0.9", "{X}"}};
  };
  st_.Legacy.Remove = [](const base::Context&, const LegacyProduct&) -> base::Result<void> {
    return base::Fail("busy");
  };
  ASSERT_TRUE(call("RemoveLegacyAgents"));
  ASSERT_EQ(ran.get_future().wait_for(qp_testing::kHangLimit), std::future_status::ready);
  ASSERT_TRUE(qp_testing::Eventually([&] { return st_.LegacyList().has_value(); }));
  const auto s = *call("GetState");
  EXPECT_EQ(s["Legacy"], base::OrderedJson::array({{{"Name", "Old"}, {"Version", "0.9"}, {"Code", "{X}"}}}));
  EXPECT_EQ(s["LegacyNote"], "busy");
  EXPECT_EQ(records_->Errors("could not remove a legacy agent"), std::vector<std::string>{"busy"});
}

}  // namespace
}  // namespace quillpost::app
