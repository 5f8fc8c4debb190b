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

std::string PongFrame(std::vector<int64_t> sequences) {
  std::vector<agent::v2::RoutedAgentMsg> records;
  for (int64_t s : sequences) {
    agent::v2::RoutedAgentMsg m;
    m.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(s);
    records.push_back(m);
  }
  return *wsproto::NewEncoder()->EncodeRoutedAgentFrame(records);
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
  bool Tick() {
    clock.Advance(kFrequency);
    return run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
  }
  std::vector<Ping> Sent() {
    std::vector<Ping> all;
    while (auto f = tx.TryRecv()) {
      for (Ping p : PingsOf(*f)) all.push_back(p);
    }
    return all;
  }
  // Waits for the next ping frame the run writes.
  Ping NextPing() {
    auto f = tx.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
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
  auto lagAfter = [&](const std::string& frame) {
    hb->HandlePong(frame);
    clock.Advance(kFrequency);
    return NextPing().lag;
  };
  // Each tick sends ping n+1 with lag n - pong + 1.
  struct Step {
    std::string frame;
    int64_t lag;
  };
  agent::v2::RoutedAgentMsg noAgent;
  noAgent.mutable_routing();
  const std::vector<Step> steps = {
      {PongFrame({}), 1},                                               // ping 1: nothing stored
      {PongFrame({0}), 2},                                              // ping 2: 0 is stored
      {PongFrame({-1}), 3},                                             // ping 3: negative ignored
      {PongFrame({5, 3}), 4 - 5},                                       // ping 4: highest of the frame
      {PongFrame({2}), 5 - 2},                                          // ping 5: replaced, not raised
      {*wsproto::NewEncoder()->EncodeRoutedAgentFrame({&noAgent, 1}), 6 - 2},  // no agent part
      {"not a frame", 7 - 2},                                           // undecodable
  };
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(lagAfter(steps[i].frame), steps[i].lag) << i;
  EXPECT_THAT(log.All(), HasSubstr("failed to decode msgs: "));
}

}  // namespace
}  // namespace shell::wshandler
