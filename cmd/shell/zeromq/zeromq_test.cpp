#include "cmd/shell/zeromq/zeromq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shell::zeromq {
namespace {

TEST(BusHosting, StartPublishesThePortAndStopEndsTheBrokerTask) {
  auto dir = std::filesystem::temp_directory_path() / ("shell-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger(agent::fxlog::Options{agent::fxlog::Level::kInfo, false, "test", {sink}, nullptr});
  wirekit::fx::App app;
  auto zmq = Module(app, agent::zeromq::Config{}, logger, dir.string(), nullptr, base::SystemClock());
  ASSERT_EQ(app.HookCount(), 1u);
  ASSERT_FALSE(app.Start(base::Context::Background()));
  {
    // Closed before the folder is removed: Windows deletes no file that is still open.
    std::ifstream in(dir / "config");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("BROKER_PORT=", 0), 0u);
  }

  ASSERT_FALSE(app.Stop(base::Context::Background()));
  size_t stopped = 0;
  for (const auto& l : sink->Lines()) {
    stopped += l.find("failed to run broker with retry: permanently failed to run broker: context canceled") !=
               std::string::npos;
  }
  EXPECT_EQ(stopped, 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace shell::zeromq
