#include "src/app/service.h"

#include <algorithm>
#include <cctype>

#include "sablekit/base/url.h"
#include "src/platform/identity.h"

namespace quillpost::app {

namespace {

constexpr auto kListLimit = std::chrono::seconds(10);
constexpr auto kPropsLimit = std::chrono::seconds(30);
constexpr auto kPairLimit = std::chrono::seconds(20);
constexpr auto kIssueLimit = std::chrono::seconds(90);
constexpr auto kCheckLimit = std::chrono::seconds(20);
constexpr auto kInstallLimit = std::chrono::minutes(30);

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

base::OrderedJson updateJSON(const update::Result& r) {
  return base::OrderedJson{
      {"Current", r.Current}, {"Latest", r.Latest}, {"Newer", r.Newer}, {"DownloadURL", r.DownloadURL}};
}

// Argument i of a call as T, or an error naming the method.
template <class T>
base::Result<T> arg(const base::Json& args, std::size_t i, std::string_view method) {
  if (!args.is_array() || args.size() <= i) return base::Fail("missing argument for " + std::string(method));
  try {
    return args[i].get<T>();
  } catch (const std::exception&) {
    return base::Fail("bad argument for " + std::string(method));
  }
}

base::Result<base::OrderedJson> done(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return base::OrderedJson(nullptr);
}

template <class T>
base::Result<base::OrderedJson> value(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  base::OrderedJson j = *r;
  return j;
}

}  // namespace

void to_json(base::OrderedJson& j, const IssueReceipt& r) {
  j = base::OrderedJson{{"Receipt", r.Receipt}, {"Copied", r.Copied}};
}

base::Result<std::vector<std::string>> NormaliseOrigins(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string entry = trim(raw);
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.empty()) continue;
    const auto refuse = [&] { return base::Fail("not an origin: " + entry + " (use https://host or https://*.host)"); };
    // The wildcards become ordinary text so the rest can be checked as a plain origin.
    std::string test = entry;
    bool subdomains = false, anyPort = false;
    if (auto at = test.find("*."); at != std::string::npos) {
      test.replace(at, 2, "x.");
      subdomains = true;
    }
    if (auto at = test.find(":*"); at != std::string::npos) {
      test.erase(at, 2);
      anyPort = true;
    }
    auto u = base::ParseURL(test);
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || !u->path.empty() ||
        !u->raw_path.empty() || u->userinfo || !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
        test.find_first_of("?#@") != std::string::npos) {
      return refuse();
    }
    // The filter compares what the browser sends: lower-case scheme and host, no default port.
    std::string host = lower(u->Hostname());
    std::string port = u->Port();
    if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
    if (subdomains) {
      if (!host.starts_with("x.")) return refuse();
      host = "*." + host.substr(2);
    }
    if (anyPort && !port.empty()) return refuse();
    if (host.find(':') != std::string::npos) return refuse();  // IPv6 literals are not matched by the filter
    std::string pattern = u->scheme + "://" + host + (anyPort ? ":*" : port.empty() ? "" : ":" + port);
    std::string sample = u->scheme + "://" + (subdomains ? "x." + host.substr(2) : host) +
                         (anyPort        ? ":8080"
                          : port.empty() ? ""
                                         : ":" + port);
    if (!localapi::MatchOrigin(pattern, sample)) return refuse();
    out.push_back(std::move(pattern));
  }
  return out;
}

bool WebLink(const std::string& text) {
  auto u = base::ParseURL(text);
  return u && (u->scheme == "https" || u->scheme == "http") && !u->host.empty();
}

base::OrderedJson AppService::GetState() const {
  const agent::User user = st_.Agent != nullptr ? st_.Agent->User() : agent::User{};
  const bool signedIn = st_.Agent != nullptr && st_.Agent->Session().has_value();
  const std::optional<update::Result> upd = st_.LastUpdate();
  const std::string updErr = st_.LastUpdateError();
  const auto legacy = st_.LegacyList();
  const std::string note = st_.LegacyNote();

  bool loginItem = true;
  if (!st_.Managed) {
    auto on = st_.App != nullptr ? st_.App->LoginItem(std::string(kLoginItemID)) : base::Result<bool>(false);
    loginItem = on.value_or(false);
  }
  base::OrderedJson allowed = nullptr;
  if (st_.Config != nullptr) {
    std::vector<std::string> list;
    if (st_.Config->GetJSON("AllowedOrigins", list) && !list.empty()) allowed = list;
  }
  base::OrderedJson pairings = nullptr;
  base::OrderedJson remoteStatus = remote::Status{};
  if (st_.Remote != nullptr) {
    remoteStatus = st_.Remote->Status();
    auto all = st_.Remote->Statuses();
    if (!all.empty()) pairings = all;
  }
  base::OrderedJson j;
  j["Version"] = st_.Version;
  j["Beta"] = st_.Beta;
  j["Platform"] = std::string(platform::kOS);
  j["Decoder"] = "zxing-cpp";
  j["SignedIn"] = signedIn;
  j["User"] = signedIn ? user : agent::User{};
  j["Remembered"] = st_.Config != nullptr && !st_.Config->Get("Session").empty();
  j["LoginItem"] = loginItem;
  j["Managed"] = st_.Managed;
  j["AutoUpdate"] = st_.AutoUpdate;
  j["Legacy"] = legacy ? base::OrderedJson(*legacy) : base::OrderedJson(nullptr);
  j["LegacyNote"] = note;
  j["AllowedOrigins"] = allowed;
  j["DefaultOrigins"] = localapi::DefaultOrigins();
  j["Update"] = upd ? updateJSON(*upd) : base::OrderedJson(nullptr);
  j["UpdateError"] = updErr;
  j["Remote"] = remoteStatus;
  j["Pairings"] = pairings;
  j["DataPort"] = st_.API != nullptr ? st_.API->DataPort() : 0;
  j["ClipboardAccess"] = "allow";
  j["DefaultAPIHost"] = st_.DefaultAPIHost();
  return j;
}

base::Result<std::vector<scan::Device>> AppService::ListScanners() {
  if (st_.Agent == nullptr) return base::Fail("no scanner back end");
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kListLimit);
  auto r = st_.Agent->Scanners(ctx);
  cancel();
  return r;
}

base::Result<std::vector<scan::Prop>> AppService::DeviceProps(const std::string& id) {
  if (st_.Agent == nullptr) return base::Fail("no scanner back end");
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kPropsLimit);
  auto r = st_.Agent->DeviceProps(ctx, id);
  cancel();
  return r;
}

scan::Settings AppService::GetDeviceSettings(const std::string& id) {
  scan::Settings s;
  if (st_.Config != nullptr) (void)st_.Config->GetJSON("Device:" + id, s);
  return s;
}

base::Result<void> AppService::SetDeviceSettings(const std::string& id, const scan::Settings& settings) {
  if (st_.Config == nullptr) return base::Fail("no settings store");
  base::OrderedJson j = settings;
  return st_.Config->Set("Device:" + id, j.dump());
}

base::Result<void> AppService::SetAllowedOrigins(const std::vector<std::string>& entries) {
  auto accepted = NormaliseOrigins(entries);
  if (!accepted) return std::unexpected(accepted.error());
  if (st_.Config == nullptr) return base::Fail("no settings store");
  const std::string text = accepted->empty() ? "null" : base::Json(*accepted).dump();
  if (auto r = st_.Config->Set("AllowedOrigins", text); !r) return r;
  if (st_.Origins != nullptr) st_.Origins->Set(*accepted);
  return {};
}

base::Result<void> AppService::PairRemote(const std::string& text) {
  if (st_.Remote == nullptr) return base::Fail("pairing is not available");
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kPairLimit);
  auto r = st_.Remote->PairText(ctx, text, st_.DefaultAPIHost());
  cancel();
  return r;
}

void AppService::UnpairRemote() {
  if (st_.Remote != nullptr) st_.Remote->Unpair();
}

void AppService::Unpair(const std::string& id) {
  if (st_.Remote != nullptr) st_.Remote->UnpairID(id);
}

base::Result<void> AppService::SignOut() {
  if (st_.Agent != nullptr) st_.Agent->SignOut();
  st_.Changed();
  return {};
}

base::Result<void> AppService::SetLoginItem(bool on) {
  if (st_.Managed) return base::Fail(std::string(kManagedRefusal));
  if (st_.App == nullptr) return base::Fail("no application");
  return st_.App->SetLoginItem(std::string(kLoginItemID), on, {});
}

void AppService::RemoveLegacyAgents() {
  st_.Go([this](const base::Context&) { st_.RemoveLegacy(); });
}

std::string AppService::Logs() const { return st_.Logs != nullptr ? st_.Logs->Report() : std::string(); }

bool AppService::CopyLogs() { return st_.CopyLogs(); }

base::Result<IssueReceipt> AppService::SubmitIssue(const std::string& text) {
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kIssueLimit);
  const std::string server = "https://" + st_.DefaultAPIHost();
  const base::OrderedJson state = GetState();
  base::Result<std::string> receipt = Submit ? Submit(ctx, server, text, state)
                                      : st_.Logs != nullptr
                                          ? st_.Logs->SubmitIssue(ctx, server, text, state)
                                          : base::Result<std::string>(base::Fail("problem reports are not available"));
  cancel();
  if (!receipt) return std::unexpected(receipt.error());
  return IssueReceipt{*receipt, CopyText(*receipt)};
}

bool AppService::CopyText(const std::string& text) {
  return st_.App != nullptr && st_.App->SetClipboardText(text).has_value();
}

base::Result<update::Result> AppService::CheckForUpdate() {
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kCheckLimit);
  auto r = st_.CheckForUpdate(ctx);
  cancel();
  return r;
}

base::Result<void> AppService::OpenVantorium() { return st_.OpenVantorium(); }

base::Result<void> AppService::InstallUpdate() {
  auto [ctx, cancel] = base::WithTimeout(life_.first, clock(), kInstallLimit);
  auto r = st_.InstallUpdate(ctx);
  cancel();
  return r;
}

base::Result<void> AppService::OpenURL(const std::string& text) {
  if (!WebLink(text)) return base::Fail("invalid link");
  if (st_.App == nullptr) return base::Fail("no application");
  return st_.App->OpenURL(text);
}

std::map<std::string, shell::Method> AppService::Methods() {
  using Args = const base::Json&;
  std::map<std::string, shell::Method> m;
  const auto add = [&](std::string_view name, shell::Method fn) {
    m[std::string(kServicePrefix) + std::string(name)] = std::move(fn);
  };
  add("GetState", [this](Args) -> base::Result<base::OrderedJson> { return GetState(); });
  add("ListScanners", [this](Args) -> base::Result<base::OrderedJson> {
    auto r = ListScanners();
    if (!r) return std::unexpected(r.error());
    base::OrderedJson j = base::OrderedJson::array();
    for (const auto& d : *r) j.push_back(d);
    return j;
  });
  add("DeviceProps", [this](Args a) -> base::Result<base::OrderedJson> {
    auto id = arg<std::string>(a, 0, "DeviceProps");
    if (!id) return std::unexpected(id.error());
    auto r = DeviceProps(*id);
    if (!r) return std::unexpected(r.error());
    base::OrderedJson j = base::OrderedJson::array();
    for (const auto& p : *r) j.push_back(p);
    return j;
  });
  add("GetDeviceSettings", [this](Args a) -> base::Result<base::OrderedJson> {
    auto id = arg<std::string>(a, 0, "GetDeviceSettings");
    if (!id) return std::unexpected(id.error());
    base::OrderedJson j = GetDeviceSettings(*id);
    if (j.is_null()) j = base::OrderedJson::object();
    return j;
  });
  add("SetDeviceSettings", [this](Args a) -> base::Result<base::OrderedJson> {
    auto id = arg<std::string>(a, 0, "SetDeviceSettings");
    if (!id) return std::unexpected(id.error());
    auto s = arg<scan::Settings>(a, 1, "SetDeviceSettings");
    if (!s) return std::unexpected(s.error());
    return done(SetDeviceSettings(*id, *s));
  });
  add("SetAllowedOrigins", [this](Args a) -> base::Result<base::OrderedJson> {
    std::vector<std::string> list;
    if (a.is_array() && !a.empty() && !a[0].is_null()) {
      auto l = arg<std::vector<std::string>>(a, 0, "SetAllowedOrigins");
      if (!l) return std::unexpected(l.error());
      list = std::move(*l);
    }
    return done(SetAllowedOrigins(list));
  });
  add("PairRemote", [this](Args a) -> base::Result<base::OrderedJson> {
    auto t = arg<std::string>(a, 0, "PairRemote");
    if (!t) return std::unexpected(t.error());
    return done(PairRemote(*t));
  });
  add("UnpairRemote", [this](Args) -> base::Result<base::OrderedJson> {
    UnpairRemote();
    return nullptr;
  });
  add("Unpair", [this](Args a) -> base::Result<base::OrderedJson> {
    auto id = arg<std::string>(a, 0, "Unpair");
    if (!id) return std::unexpected(id.error());
    Unpair(*id);
    return nullptr;
  });
  add("SignOut", [this](Args) { return done(SignOut()); });
  add("SetLoginItem", [this](Args a) -> base::Result<base::OrderedJson> {
    auto on = arg<bool>(a, 0, "SetLoginItem");
    if (!on) return std::unexpected(on.error());
    return done(SetLoginItem(*on));
  });
  add("RemoveLegacyAgents", [this](Args) -> base::Result<base::OrderedJson> {
    RemoveLegacyAgents();
    return nullptr;
  });
  add("Logs", [this](Args) -> base::Result<base::OrderedJson> { return Logs(); });
  add("CopyLogs", [this](Args) -> base::Result<base::OrderedJson> { return CopyLogs(); });
  add("SubmitIssue", [this](Args a) -> base::Result<base::OrderedJson> {
    auto t = arg<std::string>(a, 0, "SubmitIssue");
    if (!t) return std::unexpected(t.error());
    return value(SubmitIssue(*t));
  });
  add("CopyText", [this](Args a) -> base::Result<base::OrderedJson> {
    auto t = arg<std::string>(a, 0, "CopyText");
    if (!t) return std::unexpected(t.error());
    return CopyText(*t);
  });
  add("CheckForUpdate", [this](Args) -> base::Result<base::OrderedJson> {
    auto r = CheckForUpdate();
    if (!r) return std::unexpected(r.error());
    return updateJSON(*r);
  });
  add("OpenVantorium", [this](Args) { return done(OpenVantorium()); });
  add("InstallUpdate", [this](Args) { return done(InstallUpdate()); });
  add("OpenURL", [this](Args a) -> base::Result<base::OrderedJson> {
    auto t = arg<std::string>(a, 0, "OpenURL");
    if (!t) return std::unexpected(t.error());
    return done(OpenURL(*t));
  });
  return m;
}

}  // namespace quillpost::app
