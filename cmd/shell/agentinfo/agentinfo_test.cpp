/*
 * Checks the reporter's patch, its timing, its stop and its retries without a real bus or real
 * machine facts. The fixture swaps the process-wide fact sources for fixed answers, collects log
 * lines, records sends on a scripted bus and hands the reporter a fake clock. Tests that move the
 * clock first wait until the reporter's timers are pending on it, because time moved earlier would
 * not fire them.
 */
#include "cmd/shell/agentinfo/agentinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/hostname/hostname.h"
#include "internal/osinfo/osinfo.h"
#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/zeromq_fake.h"
#include "libs/base/text.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace shell::agentinfo {
namespace {

using agent::zeromq::testing::CapturedLog;
using agent::zeromq::testing::ScriptedZeroMq;

base::Result<std::string> Fails() { return base::Error::New("no such fact"); }

class AgentInfoTest : public ::testing::Test {
 protected:
  // The setters return what they replace. The facts are shared by the whole process, so TearDown
  // puts the earlier ones back for the next test.
  void SetUp() override {
    saved = agent::osinfo::SetFactTable(facts);
    savedHost = agent::hostname::SetQuery([] { return base::Result<std::string>(std::string("host-1")); });
  }
  void TearDown() override {
    agent::osinfo::SetFactTable(saved);
    agent::hostname::SetQuery(savedHost);
  }
  void Facts(agent::osinfo::FactTable t) { agent::osinfo::SetFactTable(std::move(t)); }

  // Filled by position; the second entry is the edition, which decides the patch's machine type.
  agent::osinfo::FactTable facts{
      [] { return base::Result<std::string>(std::string("10.0.20348")); },
      [] { return base::Result<std::string>(std::string("Microsoft Windows Server 2022 Standard")); },
      [] { return base::Result<std::string>(std::string("SER-1")); },
      [] { return base::Result<std::string>(std::string("AMD64")); },
  };
  agent::osinfo::FactTable saved;
  agent::hostname::Query savedHost;
  // The reporter's "/lastSeen" time (a fraction of a second past a whole one) and OS type.
  std::function<base::TimePoint()> lastSeen = [] {
    // 1700000000 seconds is 2023-11-14T22:13:20Z; the extra 250 ms show that the patch's text
    // drops the fraction.
    return base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  };
  std::function<std::string()> osType = [] { return std::string("windows"); };
  CapturedLog log;
  std::shared_ptr<ScriptedZeroMq> bus = std::make_shared<ScriptedZeroMq>();
  base::FakeClock clock;
};

TEST_F(AgentInfoTest, PatchHoldsTheFactsInOrder) {
  AgentInfo a(base::Context::Background(), log.logger, bus, lastSeen, osType, clock);
  EXPECT_EQ(agent::schema::Wrap(a.GetPatch()),
            R"({"data":{"patches":[)"
            R"({"operation":"add","path":"/systemInfo/machineName","pathVars":[],"value":"host-1"},)"
            R"({"operation":"add","path":"/systemInfo/osVersion","pathVars":[],"value":"10.0.20348"},)"
            R"({"operation":"add","path":"/systemInfo/machineType","pathVars":[],"value":"Server"},)"
            R"({"operation":"add","path":"/systemInfo/osEdition","pathVars":[],"value":"Microsoft Windows Server 2022 Standard"},)"
            R"({"operation":"add","path":"/systemInfo/cpuArchitecture","pathVars":[],"value":"AMD64"},)"
            R"({"operation":"add","path":"/systemInfo/osType","pathVars":[],"value":"windows"},)"
            R"({"operation":"add","path":"/lastSeen","pathVars":[],"value":"2023-11-14T22:13:20Z"},)"
            R"({"operation":"add","path":"/hidden","pathVars":[],"value":false}],)"
            R"("schemaVersion":"1.6.0","scopeID":"CORVEL_TENANT_ID","subjectID":"CORVEL_TARNWAY_ID"}})");
}

TEST_F(AgentInfoTest, MachineTypeFollowsTheEditionAndUnreadableFactsAreLeftOut) {
  auto t = facts;
  t.osEditionName = [] { return base::Result<std::string>(std::string("Microsoft Windows 11 Pro")); };
  Facts(t);
  AgentInfo a(base::Context::Background(), log.logger, bus, lastSeen, osType, clock);
  // Index 2, since the machine name and the OS version come first.
  EXPECT_EQ(a.GetPatch().Patches[2].Value, "Workstation");

  // A failed edition takes two entries with it, the machine type and the edition. With the
  // architecture and the host name gone as well, four of the eight entries remain.
  t.osEditionName = Fails;
  t.cpuArchitecture = Fails;
  Facts(t);
  // Without a query the host name read fails with "unsupported platform", as the log check below
  // expects.
  agent::hostname::SetQuery(nullptr);
  std::vector<std::string> paths;
  for (const auto& e : a.GetPatch().Patches) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/systemInfo/osVersion", "/systemInfo/osType", "/lastSeen", "/hidden"}));
  EXPECT_EQ(log.With("failed to get OS hostname: unsupported platform").size(), 1u);
  EXPECT_EQ(log.With("failed to get OS edition name: no such fact").size(), 1u);
  EXPECT_EQ(log.With("failed to get CPU architecture: no such fact").size(), 1u);
}

TEST_F(AgentInfoTest, ReporterSendsAtStartAndEveryPeriod) {
  wirekit::fx::App app;
  Config cfg{true, std::chrono::seconds(60), std::chrono::seconds(30)};
  ASSERT_FALSE(StartAgentInfo(base::Context::Background(), app, cfg, log.logger, bus, clock));
  const base::TimePoint started = clock.Now();
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  auto sent = bus->WaitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service, "agent-shell-collections");
  ASSERT_EQ(sent[0].frames.size(), 2u);
  EXPECT_EQ(sent[0].frames[0], "corvel.tarnway.infoPatch");
  // The wrapped text is {"data": (8 characters), the patch and a closing brace. Taking size - 9
  // characters from offset 8 leaves the patch: of 100 characters, those at 8 to 98.
  auto first = agent::schema::DecodePatch(std::string_view(sent[0].frames[1].substr(8, sent[0].frames[1].size() - 9)));
  ASSERT_TRUE(first.ok()) << sent[0].frames[1];
  // The shell's own OS type, and the reporter's clock's time as "/lastSeen".
  std::map<std::string, nlohmann::json> values;
  for (const auto& e : first->Patches) values[e.Path] = e.Value.value_or(nullptr);
  EXPECT_EQ(values["/systemInfo/osType"], "windows");
  const std::string seenText = values["/lastSeen"].is_string() ? values["/lastSeen"].get<std::string>() : "";
  auto seen = base::ParseRFC3339(seenText);
  ASSERT_TRUE(seen.ok() && seenText.ends_with("Z")) << seenText;
  // The text has whole seconds, so the parsed time may lie up to a second before `started`.
  EXPECT_GE(*seen, std::chrono::floor<std::chrono::seconds>(started));
  EXPECT_LE(*seen, started);
  for (size_t n = 2; n <= 3; ++n) {
    // The tick must be pending before the time moves; an earlier advance would pass it by. Round n
    // = 2 yields the second send in all, n = 3 the third.
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(bus->WaitSent(n).size(), n);
  }
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  // Each periodic send runs on a task of its own, which closes its client after the send.
  EXPECT_EQ(bus->WaitClosed(3), 3);

  wirekit::fx::App off;
  // A disabled module registers no hook, so nothing starts or stops.
  ASSERT_FALSE(StartAgentInfo(base::Context::Background(), off, Config{false, cfg.SendPeriod, cfg.RetryPeriod},
                              log.logger, bus, clock));
  EXPECT_EQ(off.HookCount(), 0u);
}

// Sends that take a moment, the first one's and a period's: the stop returns once both have ended.
TEST_F(AgentInfoTest, StopReturnsOnceTheReporterAndItsSendsHaveEnded) {
  // Makes each send last 300 ms, so that the stop below meets the second one still running.
  bus->sendLinger = std::chrono::milliseconds(300);
  wirekit::fx::App app;
  Config cfg{true, std::chrono::seconds(60), std::chrono::seconds(30)};
  ASSERT_FALSE(StartAgentInfo(base::Context::Background(), app, cfg, log.logger, bus, clock));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(clock.BlockUntilPending(1));  // the first send is over, the ticker set
  clock.Advance(std::chrono::seconds(60));
  ASSERT_EQ(bus->WaitSent(2).size(), 2u);  // the period's send takes its moment
  // The stop's limit runs on the system clock because the lingering send takes real time, which
  // the fake clock does not follow.
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(bus->SendsRunning(), 0) << "the stop returned while a send still ran";
}

TEST_F(AgentInfoTest, RetriesEndAtTheRetryPeriodOrAtTheStop) {
  bus->FailSends(base::Error::New("send failed"));
  auto a = std::make_shared<AgentInfo>(base::Context::WithCancel(base::Context::Background()), log.logger, bus,
                                       lastSeen, osType, clock);
  agent::schema::Patch p = a->GetPatch();
  EXPECT_TRUE(base::Is(a->Send(nullptr), errNilPatch));
  // Send reports a null patch, whereas SendWithRetry logs it and returns no error.
  EXPECT_FALSE(a->SendWithRetry(nullptr, std::chrono::seconds(30)));
  EXPECT_TRUE(log.Has("Attempted to send a nil patch"));

  base::Error result;
  std::atomic<bool> finished{false};
  base::TimePoint t0 = clock.Now();
  // Retries on a thread of its own, because it blocks on the fake clock that this thread has to
  // move.
  std::thread retrying([&] {
    result = a->SendWithRetry(&p, std::chrono::seconds(30));
    finished = true;
  });
  // Each back-off wait beside the deadline: move the time to whichever comes first.
  while (!finished) {
    // Two timers mean that the retry is in a back-off wait. The limit of 20 ms of real time lets
    // the loop see `finished` once no timer is left.
    if (clock.BlockUntilPending(2, std::chrono::milliseconds(20))) clock.AdvanceToNext();
  }
  retrying.join();
  EXPECT_EQ(result.Text(), "send failed");
  // Stepping from timer to timer lands on the deadline itself, so the elapsed time is 30 s
  // exactly.
  EXPECT_EQ(clock.Now() - t0, std::chrono::seconds(30));
  EXPECT_GE(log.With("failed to send patch document").size(), 5u);

  // Stopping the reporter ends a send that is retrying at once.
  std::thread stopped([&] { result = a->SendWithRetry(&p, std::chrono::hours(1)); });
  ASSERT_TRUE(clock.BlockUntilPending(2));
  // The clock is not moved here, so the cancel alone can end a retry that is allowed an hour.
  a->ctx.Cancel();
  stopped.join();
  EXPECT_EQ(result.Text(), "send failed");
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(AgentInfoConfig, DefaultsAreTheInitialisers) {
  wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>();
}

}  // namespace
}  // namespace shell::agentinfo
