// The development server: the fake Vantorium server with every feature's routes, a paired test
// peer, and a small web page standing in for the service's web app, so that a person (or a
// browser test) can pair the agent, sign it in, scan, see the pages and their upload outcomes on
// one machine.
//
// The page talks to the server under "/demo/": it asks for a pairing (the server makes a code and
// launches the agent with the app link, as the system's URL-scheme handler would), sends requests
// to the agent through the peer, and reads the replies and events the peer collected. Page images
// and uploads go straight from the page to the agent's data port, as in the real web app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/logs/log_routes.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/fakeserver/uploads/upload_routes.h"

namespace qp_testing::devserver {

// The demo account the page signs the agent in with.
inline constexpr const char* kToken = "demo-token";
inline constexpr const char* kOrgID = "7";
// The document the page files scanned pages into.
inline constexpr std::int64_t kDocumentID = 1000;

class DevServer {
 public:
  struct Options {
    std::uint16_t port = 0;       // 0: the system picks one
    std::filesystem::path agent;  // the agent program launched with pairing links; empty: none
  };

  static sablekit::base::Result<std::unique_ptr<DevServer>> Start(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // The page's address: "http://localhost:<port>/".
  std::string PageURL() const;
  fakeserver::FakeServer& Server() { return *server_; }
  fakeserver::UploadRoutes& Uploads() { return *uploads_; }

 private:
  explicit DevServer(Options options) : options_(std::move(options)) {}
  void install();
  sablekit::base::Json pair();
  fakeserver::Response state();
  sablekit::base::Json call(const std::string& body);
  fakeserver::Response replies(const fakeserver::Request& request);
  fakeserver::Response events();
  std::shared_ptr<fakeserver::Peer> peer() const;

  const Options options_;
  std::unique_ptr<fakeserver::FakeServer> server_;
  std::shared_ptr<fakeserver::PairingRoutes> pairing_;
  std::shared_ptr<fakeserver::UploadRoutes> uploads_;
  std::shared_ptr<fakeserver::LogRoutes> logs_;  // the agent's log lines and problem reports
  mutable std::mutex mu_;
  std::shared_ptr<fakeserver::Peer> peer_;  // guarded by mu_; the page's current pairing
  std::string launchError_;                 // guarded by mu_; why the agent could not be launched
  int nextRequest_ = 1;                     // guarded by mu_
};

// The demo page's HTML.
const std::string& PageHTML();

}  // namespace qp_testing::devserver
