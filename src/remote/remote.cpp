/*
 * Manages pairings. It claims credentials for a code or link, checks the returned URLs and any
 * server on this computer, and turns each pairing into a Link kept in links_ under its record ID.
 * Records are saved through Store as a "Pairings" JSON array and restored at start, with overlong
 * records dropped. A link that leaves links_ by being replaced, unpaired, expired or destroyed
 * goes through bury, which cancels it and joins only links whose tasks have ended. mu_ guards
 * links_, buried_, outages_, failed_ and the flags, while OnChange, logging and Link's Cancel,
 * Join and event run outside it.
 */
#include "src/remote/remote.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "sablekit/base/random.h"
#include "sablekit/base/url.h"
#include "sablekit/debuglog/debuglog.h"
#include "src/platform/socket_owner.h"
#include "src/remote/link_internal.h"

namespace quillpost::remote {

namespace {

// Shown in the hint for a mistyped code, as the form a code takes.
const char* kSampleCode = "7KQ2-XM9P";
// A link whose code is not a pairing code, and where a new one comes from.
const char* const kBadCodeText = "The code in this pairing link is not valid. ";
// Appended to kBadCodeText: the first for a browser pairing link, the second for a remote desktop
// one.
const char* const kNewBrowserCodeText = "Click Connect scanner in Vantorium again.";
const char* const kNewRemoteCodeText = "Open the scanner on the remote desktop to get a new one.";

// True only for a pairing API error whose HTTP status is 404; PairKind reads that as a code
// already used or expired.
bool is404(const base::Error& err) {
  const auto* api = err.As<pairing::APIError>();
  return api != nullptr && api->Status == 404;
}

// A saved record held to the bounds of a server's answer: the name of its first member that is
// too long ("" when none), with the label and the organisation name cut as the answer's are. The
// settings file may predate the bounds, or have been edited: its topic and token go out with
// every publish and renewal.
std::string overlong(Record& rec) {
  // Each entry refers into rec, so the loop checks the record's current texts in this order and
  // reports the first one over its limit, before any clipping happens.
  const struct {
    const char* name;
    const std::string& text;
    std::size_t limit;
  } bounded[] = {
      {"ID", rec.ID, pairing::kMaxCredentialText},
      {"Kind", rec.Kind, pairing::kMaxCredentialText},
      {"Host", rec.Host, pairing::kMaxCredentialText},
      {"Topic", rec.Topic, pairing::kMaxCredentialText},
      {"AgentToken", rec.AgentToken, pairing::kMaxCredentialToken},
      {"DataToken", rec.DataToken, pairing::kMaxCredentialText},
  };
  for (const auto& b : bounded) {
    if (b.text.size() > b.limit) return b.name;
  }
  // Label and OrgName are clipped instead of refused, and only once every bounded member fits; the
  // caller keeps the clipped record.
  rec.Label = pairing::ClipServerText(std::move(rec.Label));
  rec.OrgName = pairing::ClipServerText(std::move(rec.OrgName));
  return "";
}

}  // namespace

// Since goes out in FormatTime's local-time text, not as a raw clock value.
void to_json(base::OrderedJson& j, const Status& s) {
  j = base::OrderedJson{{"ID", s.ID},       {"Kind", s.Kind},       {"State", s.State}, {"Host", s.Host},
                        {"Label", s.Label}, {"OrgName", s.OrgName}, {"Error", s.Error}, {"Since", FormatTime(s.Since)}};
}

// Every member is written, tokens included, so the saved list holds what Restore needs to start a
// link; save fills the token and expiry from the link's current creds.
void to_json(base::Json& j, const Record& r) {
  j = base::Json{{"ID", r.ID},
                 {"Kind", r.Kind},
                 {"Host", r.Host},
                 {"Topic", r.Topic},
                 {"Label", r.Label},
                 {"OrgID", r.OrgID},
                 {"OrgName", r.OrgName},
                 {"AgentToken", r.AgentToken},
                 {"AgentExp", r.AgentExp},
                 {"DataToken", r.DataToken},
                 {"Created", FormatTime(r.Created)}};
}

// An empty Created leaves r.Created as it was, while an unparsable one throws a JSON type error,
// which makes Restore give up on the whole list.
void from_json(const base::Json& j, Record& r) {
  if (!j.is_object()) throw base::Json::type_error::create(302, "pairing record is not an object", &j);
  base::ReadMember(j, "ID", r.ID);
  base::ReadMember(j, "Kind", r.Kind);
  base::ReadMember(j, "Host", r.Host);
  base::ReadMember(j, "Topic", r.Topic);
  base::ReadMember(j, "Label", r.Label);
  base::ReadMember(j, "OrgID", r.OrgID);
  base::ReadMember(j, "OrgName", r.OrgName);
  base::ReadMember(j, "AgentToken", r.AgentToken);
  base::ReadMember(j, "AgentExp", r.AgentExp);
  base::ReadMember(j, "DataToken", r.DataToken);
  std::string created;
  base::ReadMember(j, "Created", created);
  if (!created.empty()) {
    auto t = ParseTime(created);
    if (!t) throw base::Json::type_error::create(302, "unreadable Created time", &j);
    r.Created = *t;
  }
}

// Writes local time with a nine-digit fraction and a numeric offset; e.g. a tm_gmtoff of 19800
// seconds is written as +05:30.
std::string FormatTime(base::WallTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so before the epoch a negative remainder is moved into the
  // previous second: ns = -1 gives secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%09ld%c%02ld:%02ld", head, frac, sign, off / 3600, (off % 3600) / 60);
  return out;
}

// Reads FormatTime's form and the Z form: a 19-character date and time, an optional fraction, then
// Z, z or a ±hh:mm offset that must end the text.
std::optional<base::WallTime> ParseTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  std::string str(text);
  int used = 0;
  // %n records how many characters were consumed; requiring 19 rejects fields written with fewer
  // digits, which %2d and %4d would otherwise accept.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      // Digits past the ninth are consumed but ignored, so precision stops at nanoseconds; the
      // padding below scales short fractions, e.g. ".5" reads 5 and becomes 500000000.
      if (digits < 9) frac = frac * 10 + (str[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) frac *= 10;
  }
  long offset = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // E.g. "-03:30" gives -12600; subtracting it from timegm's UTC reading of the fields turns the
    // local clock time into UTC.
    offset = (oh * 3600L + om * 60L) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Range checks are coarse: a day too large for its month is left to timegm, and a seconds value
  // of 60 is let through.
  if (i != str.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t secs = timegm(&tm) - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(secs) +
                                                                             std::chrono::nanoseconds(frac)));
}

base::Error UserError(std::string text) { return agent::UserError::Make(std::move(text)); }

// Empty events and publish URLs pass unchecked; a socket URL is checked whenever WS is present.
// Every checked URL must pass AllowedURL with the extra hosts.
base::Result<void> CheckCredentials(const pairing::Credentials& creds, const std::vector<std::string>& extra) {
  if ((!creds.EventsURL.empty() && !pairing::AllowedURL(creds.EventsURL, extra)) ||
      (creds.Publish && !creds.Publish->URL.empty() && !pairing::AllowedURL(creds.Publish->URL, extra))) {
    return base::Fail("the server returned an events URL that is not allowed");
  }
  if (creds.WS && !pairing::AllowedURL(creds.WS->URL, extra)) {
    return base::Fail("the server returned a socket URL that is not allowed");
  }
  return {};
}

// Collects the pairing host with port 80 and each credential URL's host with 443 for https or wss
// and 80 otherwise; loopbackOwner uses a port written in the host text instead. Only loopback
// hosts are looked at, and the first one owned by another user or by an unknown owner fails the
// check.
base::Result<void> Remote::trustLoopback(std::string_view host, const pairing::Credentials* creds) const {
  std::vector<std::pair<std::string, std::uint16_t>> servers;
  if (!host.empty()) servers.emplace_back(host, 80);
  if (creds != nullptr) {
    std::vector<std::string> urls = {creds->EventsURL};
    if (creds->Publish) urls.push_back(creds->Publish->URL);
    if (creds->WS) urls.push_back(creds->WS->URL);
    for (const auto& url : urls) {
      auto u = base::ParseURL(url);
      if (!u) continue;  // refused by the credential check
      servers.emplace_back(u->host, u->scheme == "https" || u->scheme == "wss" ? 443 : 80);
    }
  }
  for (const auto& [server, port] : servers) {
    if (!pairing::IsLoopback(server)) continue;
    // Ours shares the continue below with NoneListening; only the two refusals return.
    switch (loopbackOwner(server, port)) {
      case platform::ServerOwner::Ours:
      // Nothing to trust or distrust yet: connecting fails, and is retried, as any connection
      // failure is; whoever listens there by then is checked when the connection is made.
      case platform::ServerOwner::NoneListening:
        continue;
      case platform::ServerOwner::AnotherUser:
        logger().Warn("refused another user's server on this computer", {{"host", server}});
        return base::Fail("The pairing server at " + server +
                          " belongs to another user of this computer, so Quillpost does not trust it.");
      case platform::ServerOwner::Unknown:
        logger().Warn("refused a server on this computer whose owner is unknown", {{"host", server}});
        return base::Fail("Quillpost cannot tell which user of this computer runs the pairing server at " + server +
                          ", so it does not trust it.");
    }
  }
  return {};
}

// A port in hostport that is not a whole number fitting in 16 bits gives Unknown, which
// trustLoopback refuses. The LoopbackOwner hook, when set, replaces the platform lookup.
platform::ServerOwner Remote::loopbackOwner(std::string_view hostport, std::uint16_t port) const {
  std::string host(hostport), portText;
  if (base::SplitHostPort(hostport, host, portText)) {
    auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (err != std::errc() || end != portText.data() + portText.size()) return platform::ServerOwner::Unknown;
  }
  return LoopbackOwner ? LoopbackOwner(host, port) : platform::LoopbackServerOwner(host, port);
}

Remote::Remote() = default;

// closing_ is set under the lock so that save writes nothing from here on: links_ is emptied
// below, and a later save would otherwise store an empty list. All links are cancelled before any
// is joined, so their tasks wind down together.
Remote::~Remote() {
  std::vector<std::shared_ptr<Link>> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, link] : links_) all.push_back(link);
    links_.clear();
    for (auto& link : buried_) all.push_back(link);
    buried_.clear();
  }
  for (auto& link : all) link->Cancel();
  for (auto& link : all) link->Join();
}

void Remote::Stopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

// Clock and Log are optional hooks; without them the real clock and the default logger are used.
base::Clock& Remote::clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }

sablekit::log::Logger Remote::logger() const { return Log ? *Log : sablekit::log::Default(); }

// Loopback hosts are reached over plain http, every other host over https; each client shares the
// HTTP member.
pairing::Client Remote::clientFor(const std::string& host) const {
  pairing::Client client;
  client.Origin = (pairing::IsLoopback(host) ? "http://" : "https://") + host;
  client.UserAgent = "Quillpost/" + Info.Version;
  client.HTTP = HTTP;
  return client;
}

void Remote::changed(const remote::Status& status) const {
  if (OnChange) OnChange(status);
}

void Remote::count(std::string_view metric) const {
  if (Agent != nullptr) Agent->Count(metric);
}

// failed_ is stored under mu_, and OnChange runs after the lock is released.
void Remote::setFailed(remote::Status status) {
  {
    std::lock_guard lock(mu_);
    failed_ = status;
  }
  changed(status);
}

// Tries a remote desktop pairing payload, then a browser pairing link, then a bare code. badCode
// is set when the text was recognised as a link whose code is not valid, which ends the search
// with that link's message instead of trying the next form.
base::Result<void> Remote::PairText(const base::Context& ctx, const std::string& text, const std::string& host) {
  bool badCode = false;
  if (auto web = pairing::Parse(text, &badCode)) return PairKind(ctx, *web, kRemoteDesktop);
  if (badCode) return base::Fail(UserError(std::string(kBadCodeText) + kNewRemoteCodeText));
  if (auto app = pairing::ParseLink(text, &badCode)) return PairKind(ctx, *app, kBrowser);
  if (badCode) return base::Fail(UserError(std::string(kBadCodeText) + kNewBrowserCodeText));
  auto code = pairing::NormalizeCode(text);
  if (!code) {
    return base::Fail(
        UserError(std::string("Enter the 8-character code shown on the remote desktop, like ") + kSampleCode + "."));
  }
  pairing::Payload payload;
  payload.Code = *code;
  // A bare code names no server, so the given host is used, or DefaultOrigin's host when none is
  // given.
  payload.Host = host.empty() ? pairing::HostOf(DefaultOrigin) : host;
  return PairKind(ctx, payload, kRemoteDesktop);
}

base::Result<void> Remote::PairLink(const base::Context& ctx, const std::string& link) {
  bool badCode = false;
  auto payload = pairing::ParseLink(link, &badCode);
  if (badCode) return base::Fail(UserError(std::string(kBadCodeText) + kNewBrowserCodeText));
  if (!payload) return base::Fail(UserError("This is not a Quillpost pairing link."));
  return PairKind(ctx, *payload, kBrowser);
}

// Each code is tried at most once in this Remote's life: tried_ keeps it even when pairing fails,
// so repeated offers of one code do nothing. A failure is only logged, as the result goes to no
// caller.
void Remote::Offer(const pairing::Payload& payload) {
  {
    std::lock_guard lock(mu_);
    if (!tried_.insert(payload.Code).second) return;
  }
  auto done = PairKind(base::Context::Background(), payload, kRemoteDesktop);
  if (!done) logger().Warn("pairing failed", {{"error", done.error()}});
}

// Checks the host before anything is sent, claims credentials with the code, checks the returned
// URLs and loopback servers, then builds a Record with a random ID and data token and starts its
// link. A failed claim or check is recorded through setFailed so that Status reports it.
base::Result<void> Remote::PairKind(const base::Context& ctx, const pairing::Payload& payload, std::string_view kind) {
  const std::string kindText(kind);
  if (!pairing::AllowedHost(payload.Host, AllowedHosts)) {
    return base::Fail(UserError("Pairing link points at " + payload.Host + ", which is not an allowed server."));
  }
  if (auto ok = trustLoopback(payload.Host); !ok) return base::Fail(UserError(ok.error().Message()));
  {
    std::lock_guard lock(mu_);
    // A new attempt clears the last failure, so Status falls back to the links until this attempt
    // fails.
    failed_.reset();
  }
  changed(remote::Status{.Kind = kindText, .State = std::string(kPairing), .Host = payload.Host});

  auto client = clientFor(payload.Host);
  auto creds = client.Claim(ctx, payload.Code, Info);
  if (!creds) {
    std::string message = "Could not pair: " + creds.error().Message();
    // A 404 from the claim is reported as a used or expired code, with directions for getting a
    // new one; other errors keep the server's message.
    if (is404(creds.error())) {
      message = kind == kBrowser ? "This pairing link was already used or has expired. Click Connect scanner in "
                                   "Vantorium again."
                                 : "This pairing code was already used or has expired. Open the scanner on the "
                                   "remote desktop to get a new one.";
    }
    setFailed({.Kind = kindText,
               .State = std::string(kError),
               .Host = payload.Host,
               .Error = message,
               .Since = clock().Now()});
    count("agent_pairing_failed_count");
    logger().Warn("pairing failed", {{"host", payload.Host}, {"error", message}});
    return base::Fail(UserError(message));
  }
  auto checked = CheckCredentials(*creds, AllowedHosts);
  if (checked) checked = trustLoopback("", &*creds);
  if (!checked) {
    setFailed({.Kind = kindText,
               .State = std::string(kError),
               .Host = payload.Host,
               .Error = checked.error().Message(),
               .Since = clock().Now()});
    return base::Fail(UserError(checked.error().Message()));
  }
  count("agent_pairing_count");

  Record rec{.ID = base::RandomHex(8),
             .Kind = kindText,
             .Host = payload.Host,
             .Topic = creds->Topic,
             .Label = creds->Label,
             .OrgID = creds->Org.ID,
             .OrgName = creds->Org.Name,
             .AgentToken = creds->AgentToken,
             .AgentExp = creds->AgentExp,
             .DataToken = base::RandomHex(16),
             .Created = clock().Now()};

  std::vector<std::shared_ptr<Link>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      const Record& old = it->second->rec;
      // An old link is replaced when the payload names its topic through Replace with the vtt/
      // prefix and the kinds match, when it has the new credentials' topic, or when both are
      // remote desktop pairings with one host, so pairing with a host again replaces its earlier
      // remote desktop link.
      bool replaced = (!payload.Replace.empty() && old.Kind == rec.Kind && old.Topic == "vtt/" + payload.Replace) ||
                      old.Topic == rec.Topic ||
                      (rec.Kind == kRemoteDesktop && old.Kind == kRemoteDesktop && old.Host == rec.Host);
      if (replaced) {
        removed.push_back(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The replaced links are buried before the new one starts and before save runs, so the saved
  // list no longer holds them.
  bury(std::move(removed));
  start(std::move(client), std::move(*creds), payload.Code, std::move(rec));
  save();
  return {};
}

// The link enters links_ before Start, so lookups by ID such as renewFailed's already find it when
// its tasks run; a link already under that ID is buried.
void Remote::start(pairing::Client client, pairing::Credentials creds, std::string code, Record rec) {
  remote::Status status{.ID = rec.ID,
                        .Kind = rec.Kind,
                        .State = std::string(kConnecting),
                        .Host = rec.Host,
                        .Label = rec.Label,
                        .OrgName = rec.OrgName,
                        .Since = clock().Now()};
  auto link = std::make_shared<Link>(*this, std::move(client), std::move(creds), std::move(code), rec, status);
  std::shared_ptr<Link> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = links_[rec.ID];
    previous = std::move(slot);
    slot = link;
  }
  if (previous) bury({previous});
  link->Start();
}

// Restored links get credentials rebuilt from the record alone, with only token, expiry, topic and
// label set, and an empty pairing code.
void Remote::Restore() {
  if (Store == nullptr) return;
  auto value = Store->GetJSON("Pairings");
  if (!value || !value->is_array()) return;
  std::vector<Record> records;
  try {
    records = value->get<std::vector<Record>>();
  } catch (const base::Json::exception& e) {
    logger().Warn("saved pairings unreadable", {{"error", std::string(e.what())}});
    return;
  }
  // Records beyond the bounds leave the saved list at once, before any link starts (and may save
  // the list itself): kept, they would be warned about at every start. The others stay as saved,
  // also those not started now.
  base::Json kept = base::Json::array();
  std::vector<Record> usable;
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& rec = records[i];
    if (std::string field = overlong(rec); !field.empty()) {
      // Neither the record's texts nor its ID, which may be the long one, go to the log whole.
      logger().Warn("saved pairing dropped", {{"id", rec.ID.size() <= 32 ? rec.ID : rec.ID.substr(0, 32) + "\u2026"},
                                              {"member", field},
                                              {"reason", "longer than the server may send"}});
      continue;
    }
    // The raw JSON element is kept rather than the parsed record, so a rewrite leaves the
    // remaining entries as they were saved; usable carries the clipped copy.
    kept.push_back((*value)[i]);
    usable.push_back(std::move(rec));
  }
  if (kept.size() != records.size()) {
    if (auto ok = Store->SetJSON("Pairings", kept); !ok) {
      logger().Warn("could not save pairings", {{"error", ok.error()}});
    }
  }
  for (auto& rec : usable) {
    // Records with no ID or agent token, or whose host is no longer allowed, are not started; they
    // stay saved only until the next save, which writes the list from links_ alone.
    if (rec.ID.empty() || rec.AgentToken.empty() || !pairing::AllowedHost(rec.Host, AllowedHosts)) continue;
    pairing::Credentials creds;
    creds.AgentToken = rec.AgentToken;
    creds.AgentExp = rec.AgentExp;
    creds.Topic = rec.Topic;
    creds.Label = rec.Label;
    auto client = clientFor(rec.Host);
    start(std::move(client), std::move(creds), "", rec);
  }
}

// Renewals change creds and not rec, so each record takes its token and expiry from creds. Nothing
// is written once closing_ is set.
void Remote::save() {
  if (Store == nullptr) return;
  std::vector<Record> records;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    for (auto& [id, link] : links_) {
      Record rec = link->rec;
      rec.AgentToken = link->creds.AgentToken;
      rec.AgentExp = link->creds.AgentExp;
      records.push_back(std::move(rec));
    }
  }
  // links_ is ordered by ID, so records are sorted to save them oldest first; stable_sort keeps
  // records with equal Created times in ID order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.Created < b.Created; });
  base::Json list = base::Json::array();
  for (auto& rec : records) list.push_back(rec);
  if (auto ok = Store->SetJSON("Pairings", list); !ok) {
    logger().Warn("could not save pairings", {{"error", ok.error()}});
  }
}

// A notice goes out only when a link was found under id, but save runs either way.
void Remote::expired(const std::string& id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it != links_.end()) {
      link = it->second;
      links_.erase(it);
    }
  }
  if (link) bury({link});
  save();
  // The tray and the settings page count the pairings anew.
  if (link) {
    changed(remote::Status{.ID = id,
                           .Kind = link->rec.Kind,
                           .State = std::string(kUnpaired),
                           .Host = link->rec.Host,
                           .Since = clock().Now()});
  }
}

// Cancels the given links outside the lock, then parks them in buried_ with any earlier ones.
// Those whose tasks have all ended are joined now; the rest wait for a later bury or the
// destructor, since the caller may be one of a link's own tasks, which must never join it.
void Remote::bury(std::vector<std::shared_ptr<Link>> links) {
  for (auto& link : links) link->Cancel();
  std::vector<std::shared_ptr<Link>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto& link : links) {
      // A link that is gone ends no outage: the next renewal of another link there says how it is.
      if (auto it = outages_.find(link->rec.Host); it != outages_.end()) {
        it->second.erase(link->rec.ID);
        if (it->second.empty()) outages_.erase(it);
      }
      buried_.push_back(std::move(link));
    }
    // A link whose tasks have all ended can be joined from any thread without waiting on itself.
    auto done = std::stable_partition(buried_.begin(), buried_.end(), [](const auto& l) { return !l->Done(); });
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(buried_.end()));
    buried_.erase(done, buried_.end());
  }
  for (auto& link : finished) link->Join();
}

// outages_ maps a host to the IDs of links whose renewal fails there. Only the failure that opens
// a host's outage is logged at Info, and later ones go to the debug log: if links A and B on one
// host fail, A logs and B does not.
void Remote::renewFailed(const Link& link, std::string_view message, const base::Error& err) {
  bool first;
  {
    std::lock_guard lock(mu_);
    // A link taken out meanwhile reports nothing more.
    auto it = links_.find(link.rec.ID);
    if (it == links_.end() || it->second.get() != &link) return;
    auto [outage, began] = outages_.try_emplace(link.rec.Host);
    first = began;
    outage->second.insert(link.rec.ID);
  }
  if (first) {
    logger().Info(std::string(message), {{"host", link.rec.Host}, {"error", err}});
  } else {
    sablekit::debuglog::Event(message, "host", link.rec.Host, "error", err);
  }
}

// Continuing the example: A's success leaves B in the set and logs nothing; B's success empties
// it, removes the host and logs that renewals resumed. A link not in the set returns at once.
void Remote::renewWorked(const Link& link) {
  {
    std::lock_guard lock(mu_);
    auto it = outages_.find(link.rec.Host);
    if (it == outages_.end() || it->second.erase(link.rec.ID) == 0 || !it->second.empty()) return;
    outages_.erase(it);
  }
  logger().Info("pairing renewals resumed", {{"host", link.rec.Host}});
}

// Clears any recorded failure even when pick matches nothing; bury, save and the Unpaired notice
// happen only when something was removed.
void Remote::unpairWhere(const std::function<bool(const Link&)>& pick) {
  std::vector<std::shared_ptr<Link>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (pick(*it->second)) {
        removed.push_back(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    failed_.reset();
  }
  for (auto& link : removed) {
    if (link->rec.Kind == kBrowser) {
      logger().Notice("unpaired a browser", {{"host", link->rec.Host}});
    } else {
      logger().Notice("unpaired from the remote desktop");
    }
  }
  if (removed.empty()) return;
  bury(std::move(removed));
  save();
  changed(remote::Status{.State = std::string(kUnpaired)});
}

// Removes all remote desktop pairings and keeps browser ones.
void Remote::Unpair() {
  unpairWhere([](const Link& l) { return l.rec.Kind != kBrowser; });
}

void Remote::UnpairID(const std::string& id) {
  unpairWhere([&](const Link& l) { return l.rec.ID == id; });
}

// Reports the newest non-browser link by Created, unless a failure recorded later is newer: a link
// status with Since 100 loses to a failure with Since 105. With neither a remote desktop link nor
// a failure, the state is Unpaired.
remote::Status Remote::Status() const {
  std::lock_guard lock(mu_);
  const Link* newest = nullptr;
  for (auto& [id, link] : links_) {
    if (link->rec.Kind == kBrowser) continue;
    if (newest == nullptr || link->rec.Created > newest->rec.Created) newest = link.get();
  }
  if (newest != nullptr && (!failed_ || newest->status.Since > failed_->Since)) return newest->status;
  if (failed_) return *failed_;
  return remote::Status{.State = std::string(kUnpaired)};
}

std::vector<remote::Status> Remote::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<remote::Status> out;
  for (auto& [id, link] : links_) out.push_back(link->status);  // the map is ordered by ID
  return out;
}

// Returns false only when no link has that ID; the event is sent after the lock is released, with
// the shared pointer keeping the link alive.
bool Remote::Deliver(const std::string& id, const base::Json& value) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it == links_.end()) return false;
    link = it->second;
  }
  link->event(value);
  return true;
}

// Only browser links receive broadcasts; each is sent to after the lock is released.
void Remote::Broadcast(const base::Json& value) {
  std::vector<std::shared_ptr<Link>> browsers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, link] : links_) {
      if (link->rec.Kind == kBrowser) browsers.push_back(link);
    }
  }
  for (auto& link : browsers) link->event(value);
}

// Maps a data token to the ID of the link that issued it, and an empty token matches nothing.
// Lengths are compared first, so only a token of the saved token's length reaches the XOR loop.
std::optional<std::string> Remote::LookupDataToken(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto& [id, link] : links_) {
    const std::string& want = link->rec.DataToken;
    if (want.size() != token.size()) continue;
    // Constant time: the loop never stops early where the texts differ.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ token[i]);
    if (diff == 0) return id;
  }
  return std::nullopt;
}

}  // namespace quillpost::remote
