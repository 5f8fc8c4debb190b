#include "internal/service/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent::service {
namespace {

struct FrameFixture : ::testing::Test {
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "tarnway-shell", {sink}, nullptr}};

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }
};

TEST_F(FrameFixture, FailedStartLogsTheErrorWithoutTheModulePath) {
  wirekit::fx::App app;
  app.Append({"x",
              [](const base::Context&) {
                return base::Error::New(
                    "github.com/corvelnetworks/agent/kestle: failed: github.com/corvelnetworks/agent/ocra.RequestJWT");
              },
              nullptr});
  EXPECT_FALSE(startApp(&app, logger));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"starting application",
                                                  "failed to start application: /agent/kestle: failed: /agent/ocra.RequestJWT"}));
}

TEST_F(FrameFixture, StartAndStopLogTheirLines) {
  wirekit::fx::App app;
  int stops = 0;
  app.Append({"x", [](const base::Context& ctx) { return ctx.Deadline() ? base::Error() : base::Error::New("no limit"); },
              [&](const base::Context& ctx) {
                ++stops;
                return ctx.Deadline() ? base::Error() : base::Error::New("no limit");
              }});
  EXPECT_TRUE(startApp(&app, logger));
  EXPECT_TRUE(stopApp(&app, logger));
  EXPECT_TRUE(stopApp(nullptr, logger));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"starting application", "application started", "stopping application",
                                                  "application stopped", "stopping application",
                                                  "app was not initialized"}));
}

TEST_F(FrameFixture, FailedStopIsReported) {
  wirekit::fx::App app;
  app.Append({"x", nullptr, [](const base::Context&) { return base::Error::New("github.com/corvelnetworks/x stuck"); }});
  ASSERT_TRUE(startApp(&app, logger));
  EXPECT_FALSE(stopApp(&app, logger));
  EXPECT_EQ(Messages().back(), "failed to stop application: /x stuck");
}

}  // namespace
}  // namespace agent::service
