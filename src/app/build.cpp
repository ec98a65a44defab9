#include "src/app/build.h"

#include "src/app/build_info.h"

namespace quillpost::app {

namespace {

// The hosts, in one place. They are placeholders under the reserved ".example" domain until the
// real ones are known, so no build can reach a stranger's server by accident.
constexpr std::string_view kDownloadHost = "https://download.vantorium.example";
constexpr std::string_view kProductionAPI = "https://app.vantorium.example";
constexpr std::string_view kTestWebApp = "https://test.vantorium.example";
constexpr std::string_view kProductionTelemetry = "https://telemetry.vantorium.example";
constexpr std::string_view kTestTelemetry = "https://telemetry-test.vantorium.example";

}  // namespace

bool BetaBuild() { return IsBeta(kBetaString); }

Endpoints EndpointsFor(bool beta) {
  std::string download(kDownloadHost);
  return Endpoints{
      .updateBase = download + (beta ? "/quillpost-beta" : "/quillpost"),
      .depsBase = download + (beta ? "/lib-beta" : "/lib"),
      .apiBase = std::string(beta ? kTestWebApp : kProductionAPI),
      .telemetryURL = std::string(beta ? kTestTelemetry : kProductionTelemetry) + "/telemetry",
  };
}

}  // namespace quillpost::app
