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
  struct Case {
    bool beta;
    Endpoints want;
  };
  const Case cases[] = {
      {false,
       {.updateBase = "https://download.vantorium.example/quillpost",
        .depsBase = "https://download.vantorium.example/lib",
        .apiBase = "https://app.vantorium.example",
        .telemetryURL = "https://telemetry.vantorium.example/telemetry"}},
      {true,
       {.updateBase = "https://download.vantorium.example/quillpost-beta",
        .depsBase = "https://download.vantorium.example/lib-beta",
        .apiBase = "https://test.vantorium.example",
        .telemetryURL = "https://telemetry-test.vantorium.example/telemetry"}},
  };
  for (const auto& c : cases) {
    Endpoints got = EndpointsFor(c.beta);
    EXPECT_EQ(got.updateBase, c.want.updateBase) << c.beta;
    EXPECT_EQ(got.depsBase, c.want.depsBase) << c.beta;
    EXPECT_EQ(got.apiBase, c.want.apiBase) << c.beta;
    EXPECT_EQ(got.telemetryURL, c.want.telemetryURL) << c.beta;
  }
}

}  // namespace
}  // namespace quillpost::app
