#include "src/app/build.h"

#include "src/app/build_info.h"

namespace quillpost::app {

namespace {

// The server's hosts. The download and telemetry hosts are build settings (build_info.h).
constexpr std::string_view kProductionAPI = "https://app.vantorium.example";
constexpr std::string_view kTestWebApp = "https://test.vantorium.example";

}  // namespace

bool BetaBuild() { return IsBeta(kBetaString); }

Endpoints EndpointsFor(bool beta) {
  std::string download(kDownloadHost);
  return Endpoints{
      .updateBase = download + (beta ? "/quillpost-beta" : "/quillpost"),
      .depsBase = download + (beta ? "/lib-beta" : "/lib"),
      .apiBase = std::string(beta ? kTestWebApp : kProductionAPI),
      .telemetryURL = std::string(beta ? kTelemetryBetaHost : kTelemetryHost) + "/telemetry",
  };
}

}  // namespace quillpost::app
