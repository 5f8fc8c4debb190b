// The broker-monitoring worker against the host layer's emulated service control manager: the
// service hosting the broker is restarted when the broker falls silent, at most once per restart
// interval, and only while it runs.
#include <gtest/gtest.h>

#include <thread>

#include "internal/watchdog/watchdog.h"
#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/worker.h"
#include "platform/scm.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::zeromq {
namespace {

using testing::CapturedLog;
using testing::RawSocket;

constexpr const char* kHost = "Corvel Wayfield";

class BrokerHealth : public agent::testing::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    ASSERT_FALSE(platform::ScmCreateService(
        {.name = kHost, .command = {agent::testing::TestServiceProgram(), "plain"}}));
    ASSERT_FALSE(platform::ScmStartService(kHost));
    ASSERT_TRUE(agent::testing::WaitUntil([] { return Pid() != 0; }));
  }

  // The service's process, 0 while it does not run.
  static uint32_t Pid() {
    auto s = platform::ScmQueryStatus(kHost);
    return s && s->State == platform::kServiceRunning ? s->ProcessId : 0;
  }

  // A supervisor that knows the host service; its own loop is ended again once the record is
  // registered, so that only the worker acts on the service.
  std::shared_ptr<watchdog::Watchdog> Supervisor(base::Clock& clock) {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto w = watchdog::NewWatchdog(ctx, log.logger, clock);
    std::thread loop([w] { w->Run(std::chrono::seconds(30)); });
    servicemonitoring::Config rec;
    rec.Name = kHost;
    rec.DisplayName = "Shell";
    EXPECT_TRUE(w->Register().Send(std::vector<servicemonitoring::Config>{rec}));
    EXPECT_TRUE(agent::testing::WaitUntil([&] { return w->GetService(kHost) != nullptr; }));
    ctx.Cancel();
    loop.join();
    return w;
  }

  Config SilentBroker() {
    Config cfg;
    auto probe = RawSocket(SocketType::kRouter);
    EXPECT_FALSE(probe->Bind("tcp://127.0.0.1:0"));
    std::string ep = *probe->LastEndpoint();
    cfg.Broker.Port = ep.substr(ep.rfind(':') + 1);
    silent_ = std::move(probe);  // bound, and never answers
    return cfg;
  }

  CapturedLog log;
  std::unique_ptr<Socket> silent_;
};

// Runs `f`, a restart of the host, while moving the fake clock on whenever the restart waits on it
// for the stopped service: only once the service has stopped, so that the restart's own limit on the
// fake clock (the wait-to-kill timeout) never runs out while the real process is still stopping,
// however slowly the machine stops it.
template <class F>
void WithClockRunning(base::FakeClock& clock, F&& f) {
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      if (!clock.BlockUntilPending(1, std::chrono::milliseconds(5))) continue;
      if (agent::testing::StateOf(kHost) == platform::kServiceStopped) {
        clock.Advance(std::chrono::milliseconds(50));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  f();
  done = true;
  driver.join();
}

TEST_F(BrokerHealth, RestartsTheRunningHostAtMostOncePerRestartInterval) {
  base::FakeClock clock(base::TimePoint(std::chrono::hours(24 * 365 * 56)));
  auto sup = Supervisor(clock);
  EndpointOptions opts;
  opts.clock = &clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto w = NewWorker(ctx, SilentBroker(), log.logger, "agent-berthwick-shell-zmq-monitoring", nullptr,
                     {BrokerWatchdogConfig{sup, kHost, std::chrono::seconds(300)}}, opts);
  ASSERT_TRUE(w.ok());

  // Never attempted before: restarted at once.
  uint32_t first = Pid();
  WithClockRunning(clock, [&] { (*w)->VerifyBrokerHealth(); });
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return Pid() != 0 && Pid() != first; }));
  uint32_t second = Pid();
  base::TimePoint attempt = sup->GetService(kHost)->GetServiceConfig().LastStartTimeAttempt.ToTimePoint();

  // 299 s after that attempt: left alone; at 300 s: restarted again.
  clock.Advance(attempt + std::chrono::seconds(299) - clock.Now());
  (*w)->VerifyBrokerHealth();
  EXPECT_EQ(Pid(), second);
  clock.Advance(std::chrono::seconds(1));
  WithClockRunning(clock, [&] { (*w)->VerifyBrokerHealth(); });
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return Pid() != 0 && Pid() != second; }));

  // A stopped host is left to the supervisor.
  ASSERT_TRUE(platform::ScmControlService(kHost, platform::kControlStop).ok());
  ASSERT_TRUE(agent::testing::WaitUntil([] { return agent::testing::StateOf(kHost) == platform::kServiceStopped; }));
  clock.Advance(std::chrono::hours(1));
  (*w)->VerifyBrokerHealth();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent::testing::StateOf(kHost), platform::kServiceStopped);
  EXPECT_EQ(log.With("Worker: restarting Corvel Wayfield due to failed ZMQ connection").size(), 2u);
}

TEST_F(BrokerHealth, ASilentBrokerRestartsItsHostOnceAndTheWorkerReconnects) {
  auto sup = Supervisor(base::SystemClock());
  Config cfg = SilentBroker();
  cfg.Heartbeat.Interval = std::chrono::milliseconds(20);
  cfg.Heartbeat.Liveness = 1;
  EndpointOptions opts;
  opts.reconnect = std::chrono::milliseconds(0);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto w = NewWorker(ctx, cfg, log.logger, "agent-berthwick-shell-zmq-monitoring", nullptr,
                     {BrokerWatchdogConfig{sup, kHost, std::chrono::seconds(300)}}, opts);
  ASSERT_TRUE(w.ok());
  uint32_t first = Pid();
  // Ended however the test ends: a failed assertion must not leave the receiving thread running.
  std::jthread recv([&] { (void)(*w)->Recv(); });
  struct CancelAtExit {
    base::Context& ctx;
    std::jthread& recv;
    ~CancelAtExit() {
      ctx.Cancel();
      if (recv.joinable()) recv.join();
    }
  } cancel{ctx, recv};
  // Several silent spells follow one another; only the first restarts the host. (The restart stops
  // and starts a real process: on a loaded machine that takes a while.)
  bool restarted = agent::testing::WaitUntil([&] { return Pid() != 0 && Pid() != first; }, std::chrono::seconds(60));
  ASSERT_TRUE(agent::testing::WaitUntil(
      [&] { return log.With("Worker: disconnecting from broker and reconnecting").size() >= 5; },
      std::chrono::seconds(60)));
  ctx.Cancel();
  recv.join();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(log.With("Worker: restarting Corvel Wayfield due to failed ZMQ connection").size(), 1u);
}

}  // namespace
}  // namespace agent::zeromq
