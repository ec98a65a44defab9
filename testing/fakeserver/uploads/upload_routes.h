// The server side of uploads on the fake server: storage addresses ("POST /api/files" without a
// "path"), a storage bucket ("PUT /storage/{key}"), attaching a stored file to a document ("POST
// /api/files" with a "path") and the check whether a path is attached ("GET /api/files/path").
//
// Each of the four steps takes fault scripts of its own. A fault either replaces the step (the
// server does nothing and answers with the status, or drops the connection) or, with `apply`,
// lets the step do its work first and then loses the answer: the server stored or attached the
// file, but the client sees the status or a dropped connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

enum class UploadStep { kAddress, kPut, kAttach, kVerify };

struct UploadFault {
  int status = 0;      // answer with this status (ignored with drop)
  bool drop = false;   // close the connection without an answer
  bool apply = false;  // do the step's work first; only the answer is lost
  int after = 0;       // matching requests let through untouched before it applies
  int times = 1;       // how many requests it applies to; -1 for all
};

// One stored object: what the bucket received for a key.
struct StoredObject {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string content_type;
  std::string blob_type;  // the "x-ms-blob-type" header, "" when absent
  int puts = 0;           // PUTs received for the key
};

class UploadRoutes {
 public:
  void Script(UploadStep step, UploadFault fault);
  void ClearFaults();

  // Hands out this storage address instead of the bucket's own (to test refused addresses).
  void OverrideStorageURL(std::string url);

  // Storage paths handed out so far ("p/k1", "p/k2", ...).
  int AddressesIssued() const;
  std::optional<StoredObject> Stored(const std::string& path) const;
  // How often the storage path was attached (applied attaches, lost answers included).
  int Attached(const std::string& path) const;
  // The attach bodies received, applied or not, in order.
  std::vector<std::string> AttachBodies() const;
  // Applied attaches by file name (the body's "name"): name -> storage paths attached.
  std::map<std::string, std::vector<std::string>> AttachedByName() const;

 private:
  friend std::shared_ptr<UploadRoutes> InstallUploadRoutes(FakeServer& server);
  struct Scripted {
    UploadStep step;
    UploadFault fault;
  };
  // The fault for this request of the step, if one applies (counting it).
  std::optional<UploadFault> take(UploadStep step);
  Response answer(const std::optional<UploadFault>& fault, Response applied);

  FakeServer* server_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Scripted> faults_;                             // guarded by mu_
  std::string storage_url_;                                  // guarded by mu_
  int issued_ = 0;                                           // guarded by mu_
  std::map<std::string, StoredObject> stored_;               // guarded by mu_
  std::map<std::string, int> attached_;                      // guarded by mu_
  std::vector<std::string> attach_bodies_;                   // guarded by mu_
  std::map<std::string, std::vector<std::string>> by_name_;  // guarded by mu_
};

// Installs the four routes; the returned state lives as long as the routes use it.
std::shared_ptr<UploadRoutes> InstallUploadRoutes(FakeServer& server);

}  // namespace qp_testing::fakeserver
