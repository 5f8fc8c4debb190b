#include "cmd/shell/wshandler/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/shell/wshandler/testing_test.h"
#include "internal/websocket/wsproto/wsproto.h"

namespace shell::wshandler {
namespace {

namespace wsproto = agent::websocket::wsproto;
using ::testing::HasSubstr;
using testing::CapturedLog;

struct Ping {
  int64_t sequence, lag;
  bool operator==(const Ping&) const = default;
};

std::vector<Ping> PingsOf(const std::string& frame) {
  std::vector<Ping> out;
  auto records = wsproto::DecodeRoutedAgentFrame(frame);
  EXPECT_TRUE(records.ok());
  if (!records) return out;
  for (const auto& r : *records) {
    EXPECT_FALSE(r.has_routing());
    out.push_back({r.agent().control().ping().sequence(), r.agent().control().ping().sequence_lag()});
  }
  return out;
}

std::vector<agent::v2::RoutedAgentMsg> PongFrame(std::vector<int64_t> sequences) {
  std::vector<agent::v2::RoutedAgentMsg> records;
  for (int64_t s : sequences) {
    agent::v2::RoutedAgentMsg m;
    m.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(s);
    records.push_back(m);
  }
  return records;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void Start(int64_t maxLag = 3) {
    Config cfg;
    cfg.Heartbeat.Frequency = kFrequency;
    cfg.Heartbeat.MaxSequenceLag = maxLag;
    hb = NewHeartbeat(log.logger, NewWebSocket(newRxChan(), tx), cfg, clock);
    run = std::async(std::launch::async, [this] { return hb->Run(ctx); });
    ASSERT_TRUE(clock.BlockUntilPending(1));  // the ticker
  }
  // One tick; true when the run is still going afterwards.
  // Waits (within a bound) until the run has handled the tick: it ended, or it tried to send its
  // next ping (queued, or refused by a full queue), so that the next tick is never merged into
  // this one on a slow machine.
  bool Tick() {
    const size_t before = Attempts();
    clock.Advance(kFrequency);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (run.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
      if (Attempts() > before) return true;
    }
    return true;
  }
  size_t Attempts() {
    const std::string all = log.All();
    size_t refused = 0;
    for (size_t at = all.find(kRefused); at != std::string::npos; at = all.find(kRefused, at + 1)) ++refused;
    return tx.Len() + refused;
  }
  static constexpr const char* kRefused = "Failed to write to websocket";
  std::vector<Ping> Sent() {
    std::vector<Ping> all;
    while (auto f = tx.TryRecv()) {
      for (Ping p : PingsOf(*f)) all.push_back(p);
    }
    return all;
  }
  // Waits for the next ping frame the run writes.
  Ping NextPing() {
    auto f =
        tx.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock()));
    EXPECT_TRUE(f.has_value());
    if (!f) return {-1, -1};
    auto pings = PingsOf(*f);
    EXPECT_EQ(pings.size(), 1u);
    return pings.empty() ? Ping{-1, -1} : pings[0];
  }
  void TearDown() override {
    ctx.Cancel();
    if (run.valid()) run.wait();
  }

  static constexpr base::Duration kFrequency = std::chrono::seconds(20);
  base::FakeClock clock;
  CapturedLog log;
  base::Channel<Frame> tx = newTxChan();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<Heartbeat> hb;
  std::future<base::Error> run;
};

TEST_F(HeartbeatTest, SilentCloudGetsThreePingsAndTheFourthTickEndsTheRun) {
  Start();
  std::vector<Ping> pings;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kFrequency);
    pings.push_back(NextPing());
  }
  EXPECT_EQ(pings, (std::vector<Ping>{{1, 1}, {2, 2}, {3, 3}}));
  clock.Advance(kFrequency);
  base::Error err = run.get();
  EXPECT_EQ(err.Text(), "heartbeat ping sequence lag 4 greater than max of 3, stopping heartbeat");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(HeartbeatTest, AnsweredPingsCarryLagOne) {
  Start();
  for (int64_t n = 1; n <= 6; ++n) {
    clock.Advance(kFrequency);
    EXPECT_EQ(NextPing(), (Ping{n, 1}));
    hb->HandlePong(PongFrame({n}));
  }
  ctx.Cancel();
  EXPECT_FALSE(run.get());
  EXPECT_THAT(log.All(), HasSubstr("stopping heartbeat normally"));
}

TEST_F(HeartbeatTest, MaxLagZeroEndsAtTheFirstTickWithoutAPing) {
  Start(0);
  clock.Advance(kFrequency);
  EXPECT_EQ(run.get().Text(), "heartbeat ping sequence lag 1 greater than max of 0, stopping heartbeat");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(HeartbeatTest, FullQueueDropsPingsWhileTheSequenceRises) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.TrySend("queued"));
  Start(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Tick());
  EXPECT_FALSE(Tick());
  EXPECT_EQ(run.get().Text(), "heartbeat ping sequence lag 6 greater than max of 5, stopping heartbeat");
  EXPECT_THAT(log.All(), HasSubstr("Failed to write to websocket: failed to write to channel"));
}

TEST_F(HeartbeatTest, HandlePongStoresTheHighestPongOfEachFrame) {
  Start(100);
  auto lagAfter = [&](const std::vector<agent::v2::RoutedAgentMsg>& frame) {
    hb->HandlePong(frame);
    clock.Advance(kFrequency);
    return NextPing().lag;
  };
  // Each tick sends ping n with lag (n - 1) - pong + 1.
  struct Step {
    std::vector<agent::v2::RoutedAgentMsg> frame;
    int64_t lag;
  };
  agent::v2::RoutedAgentMsg noAgent;
  noAgent.mutable_routing();
  const std::vector<Step> steps = {
      {PongFrame({}), 1},                  // ping 1: nothing stored
      {PongFrame({0}), 1 - 0 + 1},         // ping 2: 0 is stored
      {PongFrame({-1}), 2 - 0 + 1},        // ping 3: negative ignored
      {PongFrame({2, 1}), 3 - 2 + 1},      // ping 4: highest of the frame
      {PongFrame({1}), 4 - 1 + 1},         // ping 5: replaced, not raised
      {PongFrame({int64_t{1} << 62}), 5 - 1 + 1},  // ping 6: above the last ping, ignored
      {PongFrame({7, 5}), 6 - 5 + 1},      // ping 7: 7 was never sent, 5 is stored
      {{noAgent}, 7 - 5 + 1},              // ping 8: no agent part
  };
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(lagAfter(steps[i].frame), steps[i].lag) << i;
}

// A pong from the future must not switch the detection of a dead link off.
TEST_F(HeartbeatTest, PongAboveTheLastPingLeavesTheLagRising) {
  Start(3);
  ASSERT_TRUE(Tick());
  hb->HandlePong(PongFrame({int64_t{1} << 62}));
  ASSERT_TRUE(Tick());
  ASSERT_TRUE(Tick());
  EXPECT_FALSE(Tick()) << "the run went on with three pings unanswered";
  if (run.valid() && run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_EQ(run.get().Text(), "heartbeat ping sequence lag 4 greater than max of 3, stopping heartbeat");
  }
}

}  // namespace
}  // namespace shell::wshandler
