// Download feeds on the fake server: files published at fixed paths (the update feed's version
// file and package, the helper-file feed's zip archives), plus the makers of what they publish:
// zip archives and code-signing certificates made at test time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sablekit/base/error.h"
#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

// A certificate and its private key, both PEM.
struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh root certificate (P-256, valid from an hour ago for a week) with this organisation.
sablekit::base::Result<CertificateAndKey> MakeRootCertificate(const std::string& organisation);
// A code-signing certificate issued by `root` to subject "CN=<organisation> code signing,
// O=<organisation>"; without code_signing its extended key usage is e-mail protection instead.
sablekit::base::Result<CertificateAndKey> IssueSigner(const CertificateAndKey& root, const std::string& organisation,
                                                      bool code_signing = true);

struct ZipEntry {
  std::string name;
  std::string content;
  bool directory = false;
};
// A zip archive (deflated) of the entries, in order.
std::string MakeZip(const std::vector<ZipEntry>& entries);

class FeedRoutes {
 public:
  // Serves `content` at GET `path` from now on, with its length stated, or streamed in pieces
  // without a stated length.
  void Publish(const std::string& path, std::string content, bool state_length = true);
  // Stops serving `path` (answered 404).
  void Withdraw(const std::string& path);
  // GET requests answered for `path` so far (published or not).
  int Gets(const std::string& path) const;

 private:
  friend std::shared_ptr<FeedRoutes> InstallFeedRoutes(FakeServer& server, const std::string& prefix);
  struct File {
    std::string content;
    bool state_length = true;
  };
  Response serve(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, File> files_;  // guarded by mu_
  std::map<std::string, int> gets_;    // guarded by mu_
};

// Serves the files published under `prefix` ("/lib", "/quillpost"): GET `prefix`/{name}.
std::shared_ptr<FeedRoutes> InstallFeedRoutes(FakeServer& server, const std::string& prefix);

}  // namespace qp_testing::fakeserver
