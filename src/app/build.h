// What the build-time strings decide: the beta switch and the addresses it chooses.
#pragma once

#include <string>
#include <string_view>

namespace quillpost::app {

// A build is a beta build exactly when its beta string is "true" (case and blanks count).
constexpr bool IsBeta(std::string_view betaString) { return betaString == "true"; }

// The true beta flag of this build.
bool BetaBuild();

// Addresses that differ between production and beta builds.
struct Endpoints {
  std::string updateBase;    // the update feed
  std::string depsBase;      // the helper-file feed
  std::string apiBase;       // the server API, for the machine-wide updater's reports
  std::string telemetryURL;  // the telemetry endpoint
};

Endpoints EndpointsFor(bool beta);

}  // namespace quillpost::app
