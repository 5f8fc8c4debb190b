/*
 * Tests the reporter and the broker monitor with a real supervisor running over fake services, a
 * fake clock and a bus that records what it is sent. Reporter wires these together and registers
 * the hook; a test starts the app, moves the clock one period at a time and reads the patch each
 * cycle sends. Waits for background tasks are bounded in real time, because the fake clock moves
 * only when a test advances it.
 */
#include "cmd/berthwick/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "cmd/berthwick/agentinfopatchformer/patchformer_testing.h"
#include "internal/schema/patch.h"

namespace berthwick::watchdog {
namespace {

using agentinfopatchformer::testing::CapturedLog;
using agentinfopatchformer::testing::RecordingBus;
using agentinfopatchformer::testing::SentMessage;
using agentinfopatchformer::testing::WaitUntil;

// A service that is running or not, and whose start fails.
class FakeService final : public agent::servicemonitoring::ServiceImp {
 public:
  FakeService(agent::servicemonitoring::Config c, bool running) : c_(std::move(c)), running_(running) {}
  agent::servicemonitoring::Config GetServiceConfig() override {
    // The mutex guards the configuration, which can be replaced while it is read. running_ is set
    // in the constructor and not written again, so it needs no lock.
    std::lock_guard lock(mu_);
    return c_;
  }
  base::Result<bool> IsInstalled() override { return true; }
  base::Result<bool> IsRunning() override { return running_; }
  base::Error RestartService() override { return base::Error::New("cannot restart"); }
  // This failure is what turns a stopped service's status into "error" in the patch.
  base::Error StartService() override { return base::Error::New("cannot start"); }
  void UpdateServiceConfig(const agent::servicemonitoring::Config& c) override {
    std::lock_guard lock(mu_);
    c_ = c;
  }

 private:
  std::mutex mu_;
  agent::servicemonitoring::Config c_;
  bool running_;
};

// Sets only the two fields these tests depend on: the name selects the fake's state and the module
// key addresses its rows. The rest keep their defaults.
agent::servicemonitoring::Config Record(const std::string& name, const std::string& moduleKey) {
  agent::servicemonitoring::Config c;
  c.Name = name;
  c.ModuleKey = moduleKey;
  return c;
}

// The supervisor over fake services: a name beginning with "Corvel Wayfield" runs, others are
// stopped and cannot be started.
struct Reporter {
  // Members are destroyed in reverse order, so the clock and the log, declared first, outlast the
  // supervisor and the app that use them.
  CapturedLog log;
  base::FakeClock clock;
  base::Context root = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<agent::watchdog::Watchdog> supervisor = agent::watchdog::NewWatchdog(
      root, log.logger, clock, [](const agent::servicemonitoring::Config& c, const agent::fxlog::Logger&) {
        // The whole name is compared: "Corvel Wayfield" gets a running fake, "Corvel Loomfield" a
        // stopped one.
        return base::Result<std::shared_ptr<agent::servicemonitoring::ServiceImp>>(
            std::make_shared<FakeService>(c, c.Name == "Corvel Wayfield"));
      });
  wirekit::fx::App app;

  // Only registers the hook. Nothing runs until the test starts the app, which lets a test adjust
  // the bus first.
  Reporter() {
    startWatchdog(root, app, log.logger, bus, supervisor,
                  agentinfopatchformer::NewModuleVersion(base::Context::Background(), log.logger, bus, clock));
  }
  ~Reporter() {
    (void)app.Stop(base::Context::Background());
    // Stopping the app cancels only the Handler's child context. The supervisor's loop is bound to
    // the root, so it needs this cancel before the wait below can succeed.
    root.Cancel();
    // The supervisor's loop uses the clock until it returns.
    EXPECT_TRUE(supervisor->WaitStopped(std::chrono::seconds(10)));
  }

  // Moves time to the next supervision tick and returns the patch that cycle sent, as
  // (module, field, value) rows; "/lastSeen" must come last.
  std::vector<std::string> NextCycle() {
    // The supervisor must already be waiting on the clock; time advanced before its timer is set
    // would not fire it, and no patch would come.
    EXPECT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(kPeriod);
    // The limit uses the system clock, so a missing patch fails the test after 10 seconds instead
    // of hanging it.
    std::optional<SentMessage> msg = bus->sent.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    if (!msg) {
      ADD_FAILURE() << "no patch sent";
      return {};
    }
    EXPECT_EQ(msg->service, "agent-shell-collections");
    auto patch = agent::schema::DecodePatch(nlohmann::json::parse(msg->frames.at(1)).at("data"));
    EXPECT_TRUE(patch) << patch.error().Text();
    std::vector<std::string> rows;
    for (const auto& e : patch->Patches) {
      // This entry is kept as a bare path: its value is not compared, only its place at the end.
      if (e.Path == "/lastSeen") {
        rows.push_back("/lastSeen");
        continue;
      }
      // A row reads like: Shell /modules[name=*]/serviceStatus "running". The quotes come from
      // dump(), which writes the value as JSON.
      rows.push_back(e.PathVars->at(0).get<std::string>() + " " + e.Path + " " + e.Value->dump());
    }
    EXPECT_EQ(rows.back(), "/lastSeen");
    return rows;
  }
};

TEST(StatusReporter, EveryCycleReportsTheSupervisorsStatusesThenBerthwickRunning) {
  Reporter r;
  ASSERT_FALSE(r.app.Start(base::Context::Background(), base::SystemClock()));

  // Nothing registered: only berthwick's own row.
  EXPECT_EQ(r.NextCycle(), (std::vector<std::string>{
                               "Berthwick /modules[name=*]/serviceStatus \"running\"",
                               "Berthwick /modules[name=*]/name \"Berthwick\"",
                               "/lastSeen",
                           }));

  // The shell running, the log agent stopped and failing to start: both rows, addressed by their
  // module keys, in the supervisor's order, then berthwick's.
  ASSERT_TRUE(r.supervisor->Register().Send(
      std::vector<agent::servicemonitoring::Config>{Record("Corvel Wayfield", "Shell"),
                                                   Record("Corvel Loomfield", "Loomfield")}));
  std::vector<std::string> rows = r.NextCycle();
  // Two rows for each of the three modules, plus "/lastSeen".
  ASSERT_EQ(rows.size(), 7u);
  // Comparing the first four rows as a set leaves open which of the two services comes first.
  std::set<std::string> modules(rows.begin(), rows.begin() + 4);
  EXPECT_EQ(modules, (std::set<std::string>{
                         "Shell /modules[name=*]/serviceStatus \"running\"",
                         "Shell /modules[name=*]/name \"Shell\"",
                         "Loomfield /modules[name=*]/serviceStatus \"error\"",
                         "Loomfield /modules[name=*]/name \"Loomfield\"",
                     }));
  // The text before the first space is the module name, so this checks that one module's two rows
  // stand next to each other.
  EXPECT_EQ(rows[0].substr(0, rows[0].find(' ')), rows[1].substr(0, rows[1].find(' ')));
  EXPECT_EQ(rows[4], "Berthwick /modules[name=*]/serviceStatus \"running\"");
  EXPECT_EQ(rows[5], "Berthwick /modules[name=*]/name \"Berthwick\"");

  // A failed send is logged and the next cycle sends again.
  r.bus->FailSends(1);
  r.NextCycle();
  // NextCycle can return before the reporter has logged the failure, so the count is polled.
  EXPECT_TRUE(WaitUntil(
      [&] { return r.log.Count("Failed to patch the agent module service information to the collection") == 1; }));
  r.NextCycle();
  // Still 1, so the cycle after the failure has added no second error.
  EXPECT_EQ(r.log.Count("Failed to patch the agent module service information to the collection"), 1u);

  ASSERT_FALSE(r.app.Stop(base::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return r.log.Count("Context cancelled! Exiting berthwick watchdog.") == 1; }));
}

TEST(BrokerMonitor, KeepsAWorkerThatMayRestartTheShellAtMostEvery300Seconds) {
  Reporter r;
  ASSERT_FALSE(r.app.Start(base::Context::Background(), base::SystemClock()));
  // The worker is started by a background task, so it may not be there yet when Start returns.
  ASSERT_TRUE(WaitUntil([&] { return !r.bus->Workers().empty(); }));
  std::vector<RecordingBus::WorkerRun> runs = r.bus->Workers();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].service, "agent-berthwick-shell-zmq-monitoring");
  EXPECT_TRUE(runs[0].queue.Closed()) << "nobody reads its requests: the worker must drop them at once";
  ASSERT_EQ(runs[0].settings.size(), 1u);
  // The same supervisor object that the reporter uses, not a second one.
  EXPECT_EQ(runs[0].settings[0].Watchdog, r.supervisor);
  EXPECT_EQ(runs[0].settings[0].ServiceName, "Corvel Wayfield");
  // The value is written out instead of taken from kShellRestartInterval, so a change to the
  // constant fails here.
  EXPECT_EQ(runs[0].settings[0].RestartInterval, std::chrono::seconds(300));
}

// A monitoring worker that takes a moment to return once its context has ended: the stop returns
// after it and after the status drain.
TEST(StatusReporter, StopReturnsOnceTheDrainAndTheMonitoringWorkerHaveEnded) {
  Reporter r;
  // Set before the start, so that the worker sees it. With a 300 ms delay, a stop that did not
  // wait would return while the worker still counts as running.
  r.bus->workerLinger = std::chrono::milliseconds(300);
  ASSERT_FALSE(r.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return !r.bus->Workers().empty(); }));
  // The 10-second limit leaves ample room for the 300 ms delay; running out of it would make the
  // stop return an error.
  ASSERT_FALSE(r.app.Stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(r.bus->WorkersRunning(), 0) << "the stop returned while the worker still ran";
  // Checked without polling, unlike in the first test: the stop waits for the status drain, which
  // logs this line before it ends.
  EXPECT_EQ(r.log.Count("Context cancelled! Exiting berthwick watchdog."), 1u);
}

}  // namespace
}  // namespace berthwick::watchdog
