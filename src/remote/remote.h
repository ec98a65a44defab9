// The remote links: every pairing of this agent with a paired browser ("browser") or a paired
// remote desktop ("remote"). The manager claims pairing codes, keeps the pairings under the
// settings key "Pairings", restores them at start and runs one link per pairing; each link keeps
// its credentials fresh, holds one transport to the event relay open (the events socket when the
// credentials grant one, else an event stream) and serves the requests its peer sends.
//
// One lock guards the manager and the mutable state of every link. Hooks, the store, network
// calls and logging always run with it released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "sablekit/pairing/client.h"
#include "sablekit/pairing/payload.h"
#include "sablekit/session/http_client.h"
#include "src/agent/agent.h"
#include "src/agent/types.h"
#include "src/platform/socket_owner.h"

namespace quillpost::remote {

namespace base = sablekit::base;
namespace pairing = sablekit::pairing;

inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kRemoteDesktop = "remote";

// Link states.
inline constexpr std::string_view kPairing = "pairing";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUnpaired = "unpaired";

// How long a finished request's reply stream still answers a repeated id.
inline constexpr base::Duration kRetireAfter = std::chrono::seconds(120);
// The interval of "ping" replies during a scan.
inline constexpr base::Duration kPingEvery = std::chrono::seconds(5);
// The interval of the token refresher.
inline constexpr base::Duration kRefreshEvery = std::chrono::minutes(30);
inline constexpr std::size_t kMaxInline = std::size_t{1} << 20;

inline constexpr std::string_view kLostRequestText =
    "The Quillpost lost this request (it was restarted). Please scan again.";
inline constexpr std::string_view kClockText =
    "This computer's date or time is wrong, so the secure connection to Vantorium fails. Correct the clock "
    "(Windows: Settings \u203a Time & language \u203a Sync now).";

// One pairing as the tray and the settings window show it. JSON keys are the field names.
struct Status {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string Host;
  std::string Label;
  std::string OrgName;
  std::string Error;
  base::WallTime Since{};

  bool operator==(const Status&) const = default;
};
void to_json(base::OrderedJson& j, const Status& s);

// One saved pairing, an element of "Pairings".
struct Record {
  std::string ID;
  std::string Kind;
  std::string Host;
  std::string Topic;
  std::string Label;
  std::int64_t OrgID = 0;
  std::string OrgName;
  std::string AgentToken;
  std::int64_t AgentExp = 0;
  std::string DataToken;
  base::WallTime Created{};
};
void to_json(base::Json& j, const Record& r);
// Throws nlohmann's exceptions for members of the wrong kind or an unreadable "Created".
void from_json(const base::Json& j, Record& r);

// RFC 3339 with nanoseconds and the local time-zone offset, and back (any offset, "Z" too).
std::string FormatTime(base::WallTime t);
std::optional<base::WallTime> ParseTime(std::string_view text);

// Persistence of the pairing records; the settings store implements it.
class Store {
 public:
  virtual ~Store() = default;
  // The value under key; nullopt when absent or unreadable.
  virtual std::optional<base::Json> GetJSON(const std::string& key) = 0;
  virtual base::Result<void> SetJSON(const std::string& key, const base::Json& value) = 0;
};

// What the dispatch hook receives for a request the link does not serve itself.
struct Call {
  remote::Status Pairing;
  std::string Method;
  std::string Args;  // the arguments as one JSON array
  std::function<void(const agent::ImageResult&)> Page;
  std::function<void(const base::Json&)> Event;
};

// "Enter the 8-character code …" and the other user-facing refusals of pairing.
base::Error UserError(std::string text);

// Whether the credentials' server-supplied addresses may be used.
base::Result<void> CheckCredentials(const pairing::Credentials& creds, const std::vector<std::string>& extra);

// The URL "OpenWeb" opens, from the request's arguments (JSON texts: organisation, token and an
// optional session origin) and the signed-in server's origin.
base::Result<std::string> OpenWebURL(const std::vector<std::string>& args, const std::string& base);

class Link;

class Remote {
 public:
  Remote();
  // Ends every link and joins every task of it.
  ~Remote();
  // The agent has begun to stop: a link that loses its connection from now on says nothing of a
  // reconnect, since none is wanted.
  void Stopping();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Settings and hooks, set before the first call.
  agent::Agent* Agent = nullptr;
  pairing::Agent Info;
  std::function<base::Result<void>(const std::string& url)> OpenURL;
  std::vector<std::string> AllowedHosts;
  std::function<void(const remote::Status&)> OnChange;
  std::optional<sablekit::log::Logger> Log;
  remote::Store* Store = nullptr;
  std::function<int()> DataPort;
  std::function<base::Result<base::Json>(const base::Context&, const Call&)> Dispatch;
  // The API origin a typed code without a host pairs with, and OpenWeb's base when signed out.
  std::string DefaultOrigin = std::string(agent::kProductionAPIOrigin);
  // Seams for tests.
  base::Clock* Clock = nullptr;                               // the real clock when none
  std::shared_ptr<const sablekit::session::HTTPClient> HTTP;  // pairing calls; none: the default
  sablekit::session::HTTPClientOptions StreamHTTP;            // event streams and HTTP replies
  std::string SocketCAFile;                                   // wss trust; "": the system's
  // Who runs the server on a loopback host and port; none: the kernel's socket owners.
  std::function<platform::ServerOwner(std::string_view host, std::uint16_t port)> LoopbackOwner;

  // Pairing from typed text: a web link (remote desktop), an app link (browser) or a code.
  base::Result<void> PairText(const base::Context& ctx, const std::string& text, const std::string& host);
  // Pairing a browser from an app link.
  base::Result<void> PairLink(const base::Context& ctx, const std::string& link);
  // A clipboard payload, tried once per pairing code in the life of the process.
  void Offer(const pairing::Payload& payload);
  // The one pairing routine; its errors are user errors.
  base::Result<void> PairKind(const base::Context& ctx, const pairing::Payload& payload, std::string_view kind);
  // Starts the links of the saved pairings; once, at start.
  void Restore();

  // The remote-desktop status for the tray.
  remote::Status Status() const;
  // Every link's status, by ID.
  std::vector<remote::Status> Statuses() const;

  // Removes every pairing that is not a browser's.
  void Unpair();
  void UnpairID(const std::string& id);

  bool Deliver(const std::string& id, const base::Json& value);
  void Broadcast(const base::Json& value);
  // The pairing whose data token this is; an empty token matches nothing.
  std::optional<std::string> LookupDataToken(const std::string& token) const;

 private:
  friend class remote::Link;

  base::Clock& clock() const;
  sablekit::log::Logger logger() const;
  pairing::Client clientFor(const std::string& host) const;
  void setFailed(remote::Status status);
  void start(pairing::Client client, pairing::Credentials creds, std::string code, Record rec);
  // Writes every link's record under "Pairings"; nothing once shutdown began.
  void save();
  // Refuses, with a warning, a loopback pairing host (port 80 when it names none) or a loopback
  // address in creds whose listening socket belongs to another user of this computer, or whose
  // owner cannot be determined: any local user can open a loopback port. Nothing listening is no
  // refusal. host "" checks only creds.
  base::Result<void> trustLoopback(std::string_view host, const pairing::Credentials* creds = nullptr) const;
  // Who runs the server at a loopback host text ("127.0.0.1:8080", "[::1]", "localhost"); port
  // when the text names none.
  platform::ServerOwner loopbackOwner(std::string_view hostport, std::uint16_t port) const;
  // Takes the link out after the server refused its credentials, saves and reports the change.
  void expired(const std::string& id);
  void changed(const remote::Status& status) const;
  void count(std::string_view metric) const;
  void unpairWhere(const std::function<bool(const Link&)>& pick);
  // Cancels links taken out of the map and keeps them until their tasks can be joined.
  void bury(std::vector<std::shared_ptr<Link>> links);
  // A renewal of link failed (message: what the caller was doing) or got through. A server that
  // fails every renewal is reported once for the outage, whatever the number of its pairings and
  // of their attempts, and once more when renewals there get through again; repeats go to the
  // recent events only.
  void renewFailed(const Link& link, std::string_view message, const base::Error& err);
  void renewWorked(const Link& link);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // guarded by mu_
  std::optional<remote::Status> failed_;                // guarded by mu_
  std::set<std::string> tried_;                         // guarded by mu_
  std::vector<std::shared_ptr<Link>> buried_;           // guarded by mu_; cancelled, not yet joined
  // Pairing hosts in a renewal outage, with the IDs of their links whose last renewal failed.
  std::map<std::string, std::set<std::string>> outages_;  // guarded by mu_
  // Set once the destructor has taken the links: the map no longer says what is paired, so
  // nothing may be saved from it.
  bool closing_ = false;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_; Stopping was called
};

}  // namespace quillpost::remote
