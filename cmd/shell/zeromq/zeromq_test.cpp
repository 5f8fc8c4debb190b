/*
 * Exercises the hook that startZeroMQ registers from two sides. The first test goes through Module
 * with a real facade and checks what it leaves behind: a config file in a temporary folder and
 * lines in a memory log. The second puts in a stub broker whose end the test controls, and calls
 * the hook's start and stop functions directly.
 */
#include "cmd/shell/zeromq/zeromq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/wirekit/fx/hooks_testing.h"

namespace shell::zeromq {
namespace {

TEST(BusHosting, StartPublishesThePortAndStopEndsTheBrokerTask) {
  auto dir = std::filesystem::temp_directory_path() / ("shell-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger(agent::fxlog::Options{agent::fxlog::Level::kInfo, false, "test", {sink}, nullptr});
  wirekit::fx::App app;
  auto zmq = Module(base::Context::Background(), app, agent::zeromq::Config{}, logger, dir.string(), nullptr,
                    base::SystemClock());
  ASSERT_EQ(app.HookCount(), 1u);
  // An error converts to true, so ASSERT_FALSE means the start succeeded. The file can be read
  // straight afterwards because the port is published before the start hook returns.
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  {
    // Closed before the folder is removed: Windows deletes no file that is still open.
    std::ifstream in(dir / "config");
    std::stringstream text;
    text << in.rdbuf();
    // With a start position of 0, rfind can match nowhere but at 0, which makes this a starts-with
    // check.
    EXPECT_EQ(text.str().rfind("BROKER_PORT=", 0), 0u);
  }

  ASSERT_FALSE(app.Stop(base::Context::Background()));
  size_t stopped = 0;
  for (const auto& l : sink->Lines()) {
    // Adds 0 or 1 per line. No sleep is needed before counting, since Stop has already waited for
    // the broker task.
    stopped += l.find("failed to run broker with retry: permanently failed to run broker: context canceled") !=
               std::string::npos;
  }
  EXPECT_EQ(stopped, 1u);
  std::filesystem::remove_all(dir);
}

// A facade whose broker task outlives every wait until the test lets it end.
class LingeringBroker final : public agent::zeromq::ZeroMq {
 public:
  base::Error CreateAndRunWorker(const base::Context&, agent::zeromq::RequestQueue, const std::string&,
                                 std::vector<agent::zeromq::BrokerWatchdogConfig>) override {
    return {};
  }
  base::Error CreateClientAndSendMessage(const std::string&, agent::zeromq::AckChannel, agent::zeromq::Frames) override {
    return {};
  }
  std::shared_ptr<agent::zeromq::NewClientHelper> GetClient() override { return nullptr; }
  base::Result<std::unique_ptr<agent::zeromq::ClientWrapper>> NewClient(const agent::fxlog::Logger&) override {
    return base::Error::New("not used");
  }
  base::Error RunBrokerWithRetry(const base::Context&, std::shared_ptr<base::BackOff>) override { return {}; }
  base::Error RunWorkerWithRetry(const base::Context&, agent::zeromq::RequestQueue, const std::string&,
                                 std::vector<agent::zeromq::BrokerWatchdogConfig>) override {
    return {};
  }
  bool WaitBrokerStopped(base::Duration timeout) override { return ended.WaitFor(timeout); }
  base::Context ended = base::Context::WithCancel(base::Context::Background());
};

TEST(BusHosting, StopWaitsForTheBrokerTaskWithinItsOwnTime) {
  auto zmq = std::make_shared<LingeringBroker>();
  wirekit::fx::testing::HookRecorder lc;
  startZeroMQ(base::Context::Background(), lc, zmq, base::SystemClock());
  const wirekit::fx::Hook& hook = lc.Named("zeromq");
  ASSERT_FALSE(hook.on_start(base::Context::Background()));
  // The hook waits in 20 ms slices and looks at this 200 ms limit after each failed one, so it
  // gives up after roughly ten rounds.
  base::Error err = hook.on_stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200), base::SystemClock()));
  EXPECT_EQ(err.Text(), "the broker task did not end in time");
  zmq->ended.Cancel();
  // With ended cancelled the first wait succeeds, so the 10 s limit is just an upper bound.
  EXPECT_FALSE(hook.on_stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
}

}  // namespace
}  // namespace shell::zeromq
