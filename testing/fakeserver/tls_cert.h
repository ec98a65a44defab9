// A throw-away certificate for the fake server's TLS listener, made in memory at start.
#pragma once

#include <string>

#include "sablekit/base/error.h"

namespace qp_testing::fakeserver {

struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A fresh P-256 key and a self-signed certificate for it, valid from an hour ago for a week,
// naming IP 127.0.0.1 and DNS localhost as subject alternative names.
sablekit::base::Result<SelfSignedCertificate> MakeSelfSignedCertificate();

}  // namespace qp_testing::fakeserver
