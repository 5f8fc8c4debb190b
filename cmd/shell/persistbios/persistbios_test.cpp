/*
 * Checks the BIOS report against a scripted bus: the frames that one run sends, the silence after
 * an unreadable serial, and a stop that waits for a send under way. Both tests swap the fact table
 * behind the serial lookup for one with a scripted serial.
 */
#include "cmd/shell/persistbios/persistbios.h"

#include <gtest/gtest.h>

#include "internal/osinfo/osinfo.h"
#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/zeromq_fake.h"

namespace shell::persistbios {
namespace {

using agent::zeromq::testing::CapturedLog;
using agent::zeromq::testing::ScriptedZeroMq;

TEST(PersistBiosTest, SendsTheSerialOnceWithNoReplyOrNothingWhenUnreadable) {
  struct Case {
    base::Result<std::string> serial;
    size_t sends;
  } cases[] = {{std::string("SER<1>"), 1}, {base::Error::New("no serial"), 0}};
  for (const Case& c : cases) {
    agent::osinfo::FactTable t = agent::osinfo::HostFacts();
    t.serialNumber = [s = c.serial] { return s; };
    agent::osinfo::FactTable saved = agent::osinfo::SetFactTable(t);
    CapturedLog log;
    auto bus = std::make_shared<ScriptedZeroMq>();
    PersistBios p(base::Context::Background(), log.logger, bus);
    p.run();
    // Put back before the checks, because a failing ASSERT returns from the test at once and would
    // leave the scripted serial in place for later tests.
    agent::osinfo::SetFactTable(saved);
    auto sent = bus->SentNow();
    ASSERT_EQ(sent.size(), c.sends);
    if (c.sends == 0) {
      EXPECT_TRUE(log.Has("failed to get bios serial number"));
      continue;
    }
    EXPECT_EQ(sent[0].service, "agent-shell-command-requests");
    EXPECT_EQ(sent[0].frames,
              (agent::zeromq::Frames{"corvel.tarnway.persist.bios",
                                     R"({"biosSerial":"SER\u003c1\u003e","endpointId":"CORVEL_TARNWAY_ID","tenantId":"CORVEL_TENANT_ID"})",
                                     "no-reply"}));
    EXPECT_EQ(bus->closed_clients, 1);
  }
}

// A send that takes a moment: the stop returns once the report's task has ended.
TEST(PersistBiosTest, StopReturnsOnceTheReportHasBeenSent) {
  agent::osinfo::FactTable t = agent::osinfo::HostFacts();
  t.serialNumber = [] { return base::Result<std::string>(std::string("SER-1")); };
  agent::osinfo::FactTable saved = agent::osinfo::SetFactTable(t);
  CapturedLog log;
  auto bus = std::make_shared<ScriptedZeroMq>();
  // Stretches the send to 300 ms, well inside the 10 s given to the stop. A stop that returned
  // without waiting would find the send still running, and SendsRunning would not be 0.
  bus->sendLinger = std::chrono::milliseconds(300);
  wirekit::fx::App app;
  ASSERT_FALSE(RunPersistBios(base::Context::Background(), app, log.logger, bus));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_EQ(bus->WaitSent(1).size(), 1u);
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(bus->SendsRunning(), 0) << "the stop returned while the send still ran";
  agent::osinfo::SetFactTable(saved);
}

}  // namespace
}  // namespace shell::persistbios
