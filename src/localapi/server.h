// The local API object: the method table that paired browsers call through their links, and the
// loopback data port. Browsers fetch cached page images and the agent's version and post pages
// for upload on a small HTTP port bound to both loopback addresses; every request must name a
// loopback Host with our port, come from an allowed origin or none, and carry a pairing's data
// token. Connections whose peer socket belongs to another user are closed unread; our own user's
// are never closed unanswered: past the connection cap they wait a moment for room and are then
// told the port is busy (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "src/agent/agent.h"
#include "src/importer/importer.h"
#include "src/localapi/message.h"
#include "src/localapi/origins.h"
#include "src/platform/socket_owner.h"

namespace quillpost::localapi {

namespace base = sablekit::base;

inline constexpr int kFirstPort = 14600;
inline constexpr int kLastPort = 14699;
inline constexpr std::string_view kTokenHeader = "X-Quillpost-Token";
inline constexpr int kMaxImageWidth = 4000;
// A served page's file time is renewed when older than this, so the purge keeps pages in use.
inline constexpr base::Duration kKeepAliveAge = std::chrono::minutes(10);
// The largest request body "/upload" reads.
inline constexpr std::uint64_t kMaxUploadBody = 50ull * 1024 * 1024;

inline constexpr std::string_view kNotSupportedText = "Not supported by this Quillpost";
// A browser paired with one server may not act on the data of another that the agent is signed in to.
inline constexpr std::string_view kOtherServerText = "Quillpost is signed in to another server";

// The pairing a data token belongs to.
struct Pairing {
  std::string ID;
  std::string Origin;  // the pairing host's origin ("https://" + host, "http://" for loopback hosts)
};

// Finds the pairing a data token belongs to.
using TokenLookup = std::function<std::optional<Pairing>(std::string_view token)>;
// Whether the peer of a connected socket belongs to another user; an error when unknown.
using PeerInspector = std::function<base::Result<bool>(int fd)>;

class Server {
 public:
  // The agent gives the page cache, the version, the sign-in and the upload queue; both must
  // outlive the server.
  Server(agent::Agent& agent, Origins& origins);
  // Closes the data port.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings: set before ServeData, never changed afterwards.
  int FirstPort = kFirstPort;
  int LastPort = kLastPort;
  std::optional<sablekit::log::Logger> Log;  // none: the process's default logger
  base::Clock* Clock = nullptr;              // keep-alive of served pages; none: the real clock
  PeerInspector InspectPeer;                 // empty: the kernel's socket owners
  platform::SocketTables PeerTables;         // where those owners are looked up
  base::Duration HeaderTimeout = std::chrono::seconds(10);
  base::Duration BodyTimeout = std::chrono::seconds(60);
  // Connections of our own user being read or answered, uploads aside. Further connections wait
  // for room (RoomWait), then are answered 503. Uploads have as many slots of their own for reading
  // their bodies, so page images are answered while they fill them; one more upload is told at
  // once (503) that other uploads fill them.
  std::size_t MaxConnections = 128;
  base::Duration RoomWait = std::chrono::seconds(1);  // how long a connection over the cap waits
  // Open connections of our own user, whatever they do; one past it is told so (503) once it has
  // waited RoomWait for a session to end.
  std::size_t MaxSessions = 1024;
  // Relays a message to a pairing (the remote links); false when the pairing is gone.
  DeliverFunc Deliver;
  importer::Importer* Importer = nullptr;  // the CSV import jobs; none: import is not offered

  // Runs a browser pairing's request by name (case matters) with its arguments, position 0 first.
  // `origin` is the pairing host's origin; calls that act on the signed-in server's data are
  // accepted only when it is that server's. Refusals meant for the user are agent::UserError
  // values. Safe to call concurrently.
  base::Result<base::Json> Call(const base::Context& ctx, const std::string& pairingID, const std::string& origin,
                                const std::string& method, const std::vector<base::Json>& args);

  // Opens the data port on the first free port of the range, on 127.0.0.1 and ::1 alike.
  // Idempotent: once open, the port is returned and `lookup` ignored.
  base::Result<int> ServeData(TokenLookup lookup);
  // The open data port, or 0; still the old port after Close.
  int DataPort() const;
  // The agent begins to stop: from now on every request is answered 503 "stopping", as the
  // pairings and the queue behind the port go away before Close.
  void Stopping();
  // Stops the data port within two seconds for all connections; later calls do nothing.
  void Close();
  // How many rounds of the owner check have begun. A round reads the socket tables once (where the
  // kernel cannot be asked) for every connection accepted before it began.
  std::uint64_t CheckRounds() const;

  // The agent's upload-done hook: the outcome goes to the pairing that posted the upload.
  void UploadDone(const sablekit::uploads::Done& done) const { SendUploadDone(Deliver, done); }

  struct Impl;  // the listeners and connections, in server.cpp

 private:
  agent::Agent& agent_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillpost::localapi
