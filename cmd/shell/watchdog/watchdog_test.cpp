/*
 * Runs the watchdog hook through an App's start and stop, against two kinds of supervisor. One
 * test uses the supervisor that Module builds, moving a fake clock by whole periods and checking
 * the service state and the captured log. The other uses a stub that takes nothing, so the hook's
 * own tasks can end only through cancellation. Both cancel the root context last, because the stop
 * hook cancels just a child of it.
 */
#include "cmd/shell/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "tests/svchelper/emulation_fixture.h"

namespace shell::watchdog {
namespace {

using agent::testing::StateOf;
using agent::testing::WaitUntil;

struct CapturedLog {
  std::shared_ptr<agent::fxlog::MemorySink> sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger{agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
  // Matches the whole quoted msg field, so a longer message that merely contains msg is not
  // counted. Each line adds 0 or 1.
  size_t Count(const std::string& msg) const {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
};

class ShellWatchdog : public agent::testing::EmulationTest {};

TEST_F(ShellWatchdog, RegistersBerthwickAndStartsItWhenFoundStopped) {
  // A set error converts to true, so ASSERT_FALSE means success here. The service is created but
  // not started, which leaves the start to the supervisor.
  ASSERT_FALSE(agent::platform::ScmCreateService(
      {.name = kBerthwickServiceName, .command = {agent::testing::TestServiceProgram(), "plain"}}));
  CapturedLog log;
  base::FakeClock clock;
  auto root = base::Context::WithCancel(base::Context::Background());
  wirekit::fx::App app;
  auto w = Module(root, app, log.logger, clock);
  ASSERT_EQ(app.HookCount(), 1u);
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  EXPECT_EQ(log.Count("Registering Berthwick watchdog"), 1u);

  // The registration is sent from a task, so Start can return before the supervisor has taken it.
  // Polling also guards the dereference below against null.
  ASSERT_TRUE(WaitUntil([&] { return w->GetService(kBerthwickServiceName) != nullptr; }));
  auto record = w->GetService(kBerthwickServiceName)->GetServiceConfig();
  agent::servicemonitoring::Config want;
  // Spelled out instead of using the header's constants, so a changed constant fails the test.
  want.Name = "Corvel Berthwick Service";
  want.DisplayName = "Berthwick";
  EXPECT_EQ(record, want);

  // The next supervision tick finds it stopped and starts it; the status list is drained.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(kPeriod);
  EXPECT_TRUE(WaitUntil([] { return StateOf(kBerthwickServiceName) == agent::platform::kServiceRunning; }));
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(kPeriod);  // a second period's list is taken as well

  // The stop hook ends the drain; the supervisor's loop lives on with the root context.
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("Context cancelled! Exiting Shell watchdog.") == 1; }));
  root.Cancel();
  EXPECT_TRUE(w->WaitStopped(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("Closing  watchdog"), 1u);
}

// A supervisor whose loop never runs: nobody takes a registration or sends a status list.
class IdleSupervisor final : public agent::watchdog::Watchdog {
 public:
  base::Channel<std::vector<std::string>> Deregister() override { return deregister_; }
  std::shared_ptr<agent::servicemonitoring::ServiceImp> GetService(const std::string&) override { return nullptr; }
  base::Channel<std::vector<agent::servicemonitoring::Config>> Register() override { return register_; }
  void Run(base::Duration) override {}
  base::Channel<std::vector<agent::watchdog::ServiceStatus>> Status() override { return status_; }
  void Start(base::Duration) override {}
  bool WaitStopped(base::Duration) override { return true; }

 private:
  // With capacity 0 a send completes only when a receiver meets it, so the registration stays
  // blocked until its context ends.
  base::Channel<std::vector<agent::servicemonitoring::Config>> register_{0};
  base::Channel<std::vector<std::string>> deregister_{0};
  base::Channel<std::vector<agent::watchdog::ServiceStatus>> status_{0};
};

TEST(ShellWatchdogStop, EndsTheDrainAndARegistrationNobodyTookBeforeItReturns) {
  CapturedLog log;
  auto root = base::Context::WithCancel(base::Context::Background());
  auto supervisor = std::make_shared<IdleSupervisor>();
  wirekit::fx::App app;
  startWatchdog(root, app, log.logger, supervisor);
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  // The stop hook returns an error if its tasks outlast the 10 seconds, so no error means both
  // have ended.
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  // No polling is needed: the drain logs this before its task ends, and Stop waited for that.
  EXPECT_EQ(log.Count("Context cancelled! Exiting Shell watchdog."), 1u);
  // A sender still waiting would hand its record to this receive; an empty result after 500 ms
  // shows there is none.
  EXPECT_FALSE(supervisor->Register().Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500), base::SystemClock())))
      << "the registration still waited after the stop";
  root.Cancel();
}

}  // namespace
}  // namespace shell::watchdog
