#include "internal/watchdog/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::watchdog {
namespace {

using agent::testing::StateOf;
using agent::testing::TestServiceProgram;
using agent::testing::WaitUntil;
using servicemonitoring::Config;

constexpr base::Duration kPeriod = std::chrono::seconds(30);
// How long a test waits on the loop: a check may start a service, and on a loaded machine the
// start of a sanitized supervisor process alone can take seconds.
constexpr base::Duration kLoopWait = std::chrono::seconds(60);

class WatchdogTest : public agent::testing::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    ::setenv("PROGRAMFILES", (root_ + "/pf").c_str(), 1);
    ctx_ = base::Context::WithCancel(base::Context::Background());
    wd_ = NewWatchdog(ctx_, logger_, clock_);
    run_ = std::thread([this] { wd_->Run(kPeriod); });
    ASSERT_TRUE(clock_.BlockUntilPending(1));  // the ticker is armed
  }
  void TearDown() override {
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
    ::unsetenv("PROGRAMFILES");
    EmulationTest::TearDown();
  }
  void Register(std::vector<Config> records) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kLoopWait, base::SystemClock());
    ASSERT_TRUE(wd_->Register().Send(ctx, std::move(records)));
    // The loop takes the next list only when it has served this one.
    ASSERT_TRUE(wd_->Deregister().Send(ctx, {}));
  }
  void Deregister(std::vector<std::string> names) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kLoopWait, base::SystemClock());
    ASSERT_TRUE(wd_->Deregister().Send(ctx, std::move(names)));
    ASSERT_TRUE(wd_->Deregister().Send(ctx, {}));
  }
  // Moves to the next tick and takes its status list.
  std::vector<ServiceStatus> Tick() {
    clock_.Advance(kPeriod);
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kLoopWait, base::SystemClock());
    auto list = wd_->Status().Recv(ctx);
    EXPECT_TRUE(list.has_value()) << "no status list";
    return list.value_or(std::vector<ServiceStatus>{});
  }
  bool Logged(const std::string& needle) {
    for (const auto& l : sink_->Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger_{fxlog::Options{fxlog::Level::kDebug, false, "test", {sink_}, nullptr}};
  base::FakeClock clock_{base::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  base::Context ctx_;
  std::shared_ptr<Impl> wd_;
  std::thread run_;
};

TEST_F(WatchdogTest, StoppedServiceIsStartedAtTheNextTick) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "w1", .command = {TestServiceProgram(), "plain"}}));
  Register({Config{.Name = "w1", .ModuleKey = "mk"}});
  EXPECT_EQ(StateOf("w1"), platform::kServiceStopped);  // registering checks nothing

  EXPECT_EQ(Tick(), (std::vector<ServiceStatus>{{"w1", "mk", "started"}}));
  Config rec = wd_->GetService("w1")->GetServiceConfig();
  EXPECT_EQ(rec.StartAttempts, 0);
  EXPECT_EQ(rec.LastStartTimeAttempt, clock_.Now() - std::chrono::hours(1));
  EXPECT_EQ(Tick(), (std::vector<ServiceStatus>{{"w1", "mk", "running"}}));

  // A later stop is restarted at the next check.
  ASSERT_TRUE(WaitUntil([] { return StateOf("w1") == platform::kServiceRunning; }));
  ASSERT_TRUE(platform::ScmControlService("w1", platform::kControlStop).ok());
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("w1")); }));
  EXPECT_EQ(Tick(), (std::vector<ServiceStatus>{{"w1", "mk", "started"}}));
  EXPECT_TRUE(Logged("Service w1 is not running. Attempting restart #1..."));
}

TEST_F(WatchdogTest, FailingStartIsRetriedWithBackOff) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "broken", .command = {root_ + "/no/such/program"}}));
  base::TimePoint t0 = clock_.Now();
  // Registered right after an attempt: the first retry waits the first delay.
  Register({Config{.Name = "broken", .ModuleKey = "k", .LastStartTimeAttempt = t0}});
  std::vector<int64_t> attempts_at;  // seconds after t0
  int64_t seen = 0;
  for (int i = 0; i < 182; ++i) {
    auto list = Tick();
    ASSERT_EQ(list, (std::vector<ServiceStatus>{{"broken", "k", "error"}})) << i;
    int64_t n = wd_->GetService("broken")->GetServiceConfig().StartAttempts;
    if (n != seen) {
      ASSERT_EQ(n, seen + 1);
      seen = n;
      attempts_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - t0).count());
    }
  }
  EXPECT_EQ(attempts_at, (std::vector<int64_t>{60, 180, 420, 900, 1860, 3660, 5460}));
  EXPECT_TRUE(Logged("Error restarting service broken: The system cannot find the file specified."));
  EXPECT_TRUE(Logged("Service broken is not running. Backoff delay in effect: 30s remaining"));
  EXPECT_TRUE(Logged("Error during watchdog monitor The system cannot find the file specified."));
}

// The back-off runs on real time: setting the clock back two hours after an attempt delays the
// next one by no more than its delay; a last attempt that reads 1600 counts as long ago, one that
// reads 2300 (ahead of the clock) as just now.
TEST_F(WatchdogTest, ClockStepsAndFarTimesNeitherHoldOffNorHurryRestarts) {
  for (const char* name : {"stepped", "ancient", "future"}) {
    ASSERT_FALSE(platform::ScmCreateService({.name = name, .command = {root_ + "/no/such/program"}}));
  }
  auto ancient = servicemonitoring::ParseTime("1600-01-01T00:00:00Z");
  auto future = servicemonitoring::ParseTime("2300-01-01T00:00:00Z");
  ASSERT_TRUE(ancient && future);
  Register({Config{.Name = "stepped", .ModuleKey = "k", .LastStartTimeAttempt = clock_.Now()},
            Config{.Name = "ancient", .ModuleKey = "k", .LastStartTimeAttempt = *ancient},
            Config{.Name = "future", .ModuleKey = "k", .LastStartTimeAttempt = *future}});
  auto attempts = [&](const char* name) { return wd_->GetService(name)->GetServiceConfig().StartAttempts; };
  Tick();  // 30 s
  EXPECT_EQ(attempts("stepped"), 0);
  EXPECT_EQ(attempts("ancient"), 1);
  EXPECT_EQ(attempts("future"), 0);
  clock_.StepWall(-std::chrono::hours(2));
  Tick();  // 60 s: the first delay has passed for both
  EXPECT_EQ(attempts("stepped"), 1);
  EXPECT_EQ(attempts("future"), 1);
  // A step forward does not hurry the next one (120 s after the last).
  clock_.StepWall(std::chrono::hours(3));
  Tick();
  Tick();
  Tick();  // 150 s
  EXPECT_EQ(attempts("stepped"), 1);
  Tick();  // 180 s
  EXPECT_EQ(attempts("stepped"), 2);
}

TEST_F(WatchdogTest, RegistrationAndDeregistration) {
  EXPECT_TRUE(Tick().empty());  // nothing registered: an empty list each tick
  Register({Config{.Name = "a", .ModuleKey = "first"}});
  auto first = wd_->GetService("a");
  ASSERT_NE(first, nullptr);
  Register({Config{.Name = "a", .ModuleKey = "second"}, Config{.Name = ""}});
  EXPECT_TRUE(Logged("Error adding a to watchdog services service is already registered"));
  EXPECT_TRUE(Logged("Error adding  to watchdog services Config.Name field is required."));
  EXPECT_EQ(wd_->GetService("a"), first);
  EXPECT_EQ(first->GetServiceConfig().ModuleKey, "first");

  // A service the manager does not know is "unknown" every period.
  EXPECT_EQ(Tick(), (std::vector<ServiceStatus>{{"a", "first", "unknown"}}));
  EXPECT_TRUE(Logged("Error retrieving status of service a: Could not retrieve service status. "));

  Deregister({"nope", "a"});
  EXPECT_TRUE(Logged("Watchdog deregistering nope"));
  EXPECT_TRUE(Logged("Error removing nope from watchdog services Service with name 'nope' not found"));
  sink_->Clear();
  EXPECT_EQ(wd_->GetService("a"), nullptr);
  EXPECT_TRUE(Logged("Service a not found in registered services."));
  EXPECT_TRUE(Tick().empty());
}

TEST_F(WatchdogTest, SeveralServicesOneListPerTick) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "s1", .command = {TestServiceProgram(), "plain"}}));
  ASSERT_FALSE(platform::ScmCreateService({.name = "s2", .command = {TestServiceProgram(), "plain"}}));
  ASSERT_FALSE(platform::ScmStartService("s2"));
  Register({Config{.Name = "s1"}, Config{.Name = "s2"}, Config{.Name = "ghost"}});
  auto list = Tick();
  std::map<std::string, std::string> by_name;
  for (const auto& s : list) by_name[s.Name] = s.Status;
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"s1", "started"}, {"s2", "running"}, {"ghost", "unknown"}}));
  EXPECT_EQ(nlohmann::json(list[0]).size(), 3u);
  EXPECT_TRUE(nlohmann::json(list[0]).contains("moduleKey"));
}

TEST_F(WatchdogTest, EndsWithItsContext) {
  ctx_.Cancel();
  run_.join();
  EXPECT_TRUE(Logged("\"msg\":\"Closing  watchdog\""));
}

// A stopped service whose state query waits until it is released (at most 300 ms) and whose
// start fails.
class HeldService final : public servicemonitoring::ServiceImp {
 public:
  Config GetServiceConfig() override { return Config{.Name = "held"}; }
  base::Result<bool> IsInstalled() override { return true; }
  base::Result<bool> IsRunning() override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return released_; });
    return false;
  }
  base::Error RestartService() override { return base::Error::New("cannot restart"); }
  base::Error StartService() override { return base::Error::New("cannot start"); }
  void UpdateServiceConfig(const Config&) override {}

  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// The supervisor's clock may go as soon as WaitStopped has returned. The loop's context ends
// in the middle of a check (which reads the clock once the held state query returns), or right
// after its task was started (the loop arms its ticker on the clock first).
TEST(SupervisorLoop, EndsBeforeWaitStoppedReturns) {
  for (bool inCheck : {true, false}) {
    auto sink = std::make_shared<fxlog::MemorySink>();
    fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
    auto held = std::make_shared<HeldService>();
    auto clock = std::make_unique<base::FakeClock>();
    base::Context root = base::Context::WithCancel(base::Context::Background());
    std::shared_ptr<Watchdog> w = NewWatchdog(root, logger, *clock, [held](const Config&, const fxlog::Logger&) {
      return base::Result<std::shared_ptr<servicemonitoring::ServiceImp>>(held);
    });
    w->Start(kPeriod);
    if (inCheck) {
      base::Context ctx =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock());
      ASSERT_TRUE(w->Register().Send(ctx, std::vector<Config>{Config{.Name = "held"}}));
      ASSERT_TRUE(clock->BlockUntilPending(1));  // the ticker is armed
      clock->Advance(kPeriod);
      ASSERT_TRUE(held->WaitEntered());
    }
    root.Cancel();
    EXPECT_TRUE(w->WaitStopped(std::chrono::seconds(10))) << inCheck;
    clock.reset();
    held->Release();
  }
}

TEST(StartBackOff, Delays) {
  struct Case {
    int64_t attempts;
    int64_t seconds;
  } cases[] = {{-3, 60}, {0, 60}, {1, 120}, {2, 240}, {3, 480}, {4, 960}, {5, 1800}, {6, 1800}, {1000, 1800}};
  for (const Case& c : cases) {
    EXPECT_EQ(StartBackOff(c.attempts), std::chrono::seconds(c.seconds)) << c.attempts;
  }
}

}  // namespace
}  // namespace agent::watchdog
