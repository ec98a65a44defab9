// Direct-upload routes for the fake server: POST "/api/files" hands out a storage address on
// this server ("/storage/<n>") for a body {"content_type"}, and registers a stored file for a body
// with "path"; PUT "/storage/{key}" stands in for cloud storage. The state records what arrived.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sablekit/base/json.h"
#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

struct StoredBlob {
  std::string contentType;
  std::string blobType;  // the "x-ms-blob-type" header, "" when absent
  std::string data;
};

class FileRoutes {
 public:
  // The storage address the next address calls hand out instead of this server's own; nullopt
  // for the server's own.
  void SetStorageURL(std::optional<std::string> url);
  // Answers storage PUTs with this status (and a "Location" header for 3xx) instead of storing.
  void SetStorageStatus(int status);

  // Storage paths stored so far and their blobs.
  std::map<std::string, StoredBlob> Blobs() const;
  // Registration bodies received, oldest first.
  std::vector<sablekit::base::Json> Registrations() const;

 private:
  friend std::shared_ptr<FileRoutes> InstallFileRoutes(FakeServer& server);
  mutable std::mutex mu_;
  std::optional<std::string> storageURL_;         // guarded by mu_
  int storageStatus_ = 0;                         // guarded by mu_
  int nextKey_ = 1;                               // guarded by mu_
  std::int64_t nextID_ = 5000;                    // guarded by mu_
  std::map<std::string, StoredBlob> blobs_;       // guarded by mu_; by storage path
  std::vector<sablekit::base::Json> registered_;  // guarded by mu_
};

// Installs the routes; the state lives as long as the server's routes.
std::shared_ptr<FileRoutes> InstallFileRoutes(FakeServer& server);

}  // namespace qp_testing::fakeserver
