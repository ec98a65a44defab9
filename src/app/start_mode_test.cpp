#include "src/app/start_mode.h"

#include <gtest/gtest.h>

#include "src/app/build.h"

namespace quillpost::app {
namespace {

using Args = std::vector<std::string>;

TEST(DetectStartMode, RenderChildFirstThenUpdaterModesByTheirArguments) {
  struct Case {
    const char* renderVariable;
    Args args;
    StartMode want;
  };
  const Case cases[] = {
      {nullptr, {}, StartMode::Agent},
      {"0,1600", {}, StartMode::RenderChild},
      {"0,1600", {"--machine-update"}, StartMode::RenderChild},
      {"", {}, StartMode::Agent},  // present but empty is not the render child
      {nullptr, {"--machine-update"}, StartMode::MachineUpdate},
      {nullptr, {"--machine-update-setup=1"}, StartMode::MachineUpdate},
      {nullptr, {"--machine-update-setup="}, StartMode::MachineUpdate},
      {nullptr, {"--machine-update-apply", "pkg.msi", "1,2"}, StartMode::MachineUpdate},
      {nullptr, {"--machine-update-apply", "pkg.msi"}, StartMode::Agent},
      {nullptr, {"--machine-update-apply", "pkg.msi", "1", "extra"}, StartMode::Agent},
      {nullptr, {"-machine-update"}, StartMode::Agent},
      {nullptr, {"--machine-update=1"}, StartMode::Agent},
      {nullptr, {"quillpost://pair", "--machine-update"}, StartMode::Agent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectStartMode(c.renderVariable, c.args), c.want)
        << (c.renderVariable ? c.renderVariable : "(unset)") << " " << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(Build, BetaOnlyForExactlyTrue) {
  EXPECT_TRUE(IsBeta("true"));
  for (const char* s : {"True", "true ", " true", "TRUE", "1", "yes", "", "false"}) EXPECT_FALSE(IsBeta(s)) << s;
}

TEST(Build, BetaChoosesTheTestServersAndFeeds) {
  Endpoints prod = EndpointsFor(false);
  Endpoints beta = EndpointsFor(true);
  EXPECT_TRUE(prod.updateBase.ends_with("/quillpost"));
  EXPECT_TRUE(beta.updateBase.ends_with("/quillpost-beta"));
  EXPECT_TRUE(prod.depsBase.ends_with("/lib"));
  EXPECT_TRUE(beta.depsBase.ends_with("/lib-beta"));
  // The feeds share the download host; the API and telemetry hosts differ.
  EXPECT_EQ(prod.updateBase.substr(0, prod.updateBase.rfind('/')), beta.depsBase.substr(0, beta.depsBase.rfind('/')));
  EXPECT_NE(prod.apiBase, beta.apiBase);
  EXPECT_TRUE(prod.telemetryURL.ends_with("/telemetry"));
  EXPECT_TRUE(beta.telemetryURL.ends_with("/telemetry"));
  EXPECT_NE(prod.telemetryURL, beta.telemetryURL);
}

}  // namespace
}  // namespace quillpost::app
