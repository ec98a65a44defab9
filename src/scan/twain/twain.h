// The client of one TWAIN helper program (32-bit or 64-bit). The helper is started on demand from
// its installed folder with the agent's process id as its one argument and the path of its
// socket in QUILLPOST_TWAIN_PIPE; it prints "Ready" when it accepts requests there. Each request
// is one connection: the client writes {"Args":…,"Cmd":…}, closes its writing side, and reads the
// JSON reply until the helper closes the connection. A scan's pages are the ".jpg" files the
// helper writes into the folder named by its "Scan" reply, ended by "done.jpg".
//
// The socket lives in a folder only this user can enter, and the client talks only to a peer of
// its own user: no other local account can answer in the helper's place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "src/scan/scan.h"

namespace quillpost::scan::twain {

using namespace std::chrono_literals;

// The environment variable that tells the helper where to listen.
inline constexpr const char* kPipeEnv = "QUILLPOST_TWAIN_PIPE";

// How long each step may take.
struct Timing {
  base::Duration Start = 10s;          // from start to "Ready"
  base::Duration ConnectWindow = 10s;  // a socket not there yet is tried again this long
  base::Duration ConnectRetry = 100ms;
  base::Duration IO = 30s;  // connect to a busy socket, write and read
  base::Duration KillWait = 5s;
  base::Duration Poll = 300ms;     // between two looks at the output folder
  base::Duration StopGrace = 10s;  // a stopped scan waits this long for "done.jpg"
  base::Duration StopLimit = 30s;  // the "Stop" request's own limit
};

class Client {
 public:
  // Installs the helper's files when needed and returns their folder.
  std::function<base::Result<std::filesystem::path>(const base::Context&)> Dir;
  std::optional<sablekit::log::Logger> Log;  // none: the process's default logger
  std::string Exe;                           // program file name: "Ferrowind.exe", "Ferrowind64.exe"
  std::string Pipe;                          // socket base name: "Ferrowind", "Ferrowind64-"
  std::string Prefix;                        // device-id prefix: "tw-", "tw64-"
  std::string Suffix;                        // display-name suffix: "", " (x64)"
  std::filesystem::path SocketDir;           // made owner-only when missing; must be this user's
  Timing Times;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Ends the helper, if one runs.
  ~Client();

  base::Result<std::vector<Device>> List(const base::Context& ctx);
  base::Result<std::vector<Prop>> Settings(const base::Context& ctx, const std::string& id);
  // Delivers the helper's pages in name order, each once two looks saw it with the same size. A
  // stopped or cancelled scan ends when "done.jpg" appears or StopGrace after the stop; a helper
  // that ends during the scan ends it with an error once the pages it left are delivered.
  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const scan::Settings& settings,
                          const PageFunc& onPage);
  // Asks the helper to stop the device's scan; a second stop of the same scan sends nothing.
  base::Result<void> Stop(const std::string& id);

  // The socket path the helper is told to listen on.
  std::filesystem::path SocketPath() const;
  // The helper's id for a device id of this client ("tw64-7" → "tw-7"), and back.
  std::string HelperID(const std::string& id) const;
  std::string ClientID(const std::string& helperId) const;

  struct Proc;

 private:
  base::Result<base::Json> request(const base::Context& ctx, const std::string& cmd, const base::Json& args,
                                   std::shared_ptr<Proc>* used = nullptr);
  base::Result<void> start(const base::Context& ctx);
  void kill();
  base::Result<base::Json> roundTrip(const base::Context& ctx, const std::string& body);
  sablekit::log::Logger logger() const;

  // The request slot: held from before a request's first attempt until it returns.
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  bool slotHeld_ = false;  // guarded by slotMu_

  std::shared_ptr<Proc> proc_;  // changed only by the holder of the request slot

  std::mutex scanMu_;
  std::map<std::string, bool> stopping_;  // guarded by scanMu_; device id → stop requested, while its scan runs
};

// Makes `dir` when missing and checks that it is a folder of this user that no one else may
// enter (tightening its mode to 0700 when it is ours but wider).
base::Result<void> EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace quillpost::scan::twain
