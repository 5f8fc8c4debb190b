#include "cmd/shell/wshandler/handover.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cmd/shell/wshandler/testing_test.h"

namespace shell::wshandler {
namespace {

using testing::CapturedLog;

std::vector<std::string> Reports(CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.sink->Lines()) {
    if (l.find("\"msg\":\"queue full\"") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(DropReport, FirstDropAtOnceThenOneLinePerIntervalWithTheCount) {
  base::FakeClock clock;
  CapturedLog log;
  {
    DropReport report(log.logger, "queue full", clock, std::chrono::seconds(10));
    report.Drop();
    ASSERT_EQ(Reports(log).size(), 1u);
    EXPECT_NE(Reports(log)[0].find("\"dropped\":1"), std::string::npos) << Reports(log)[0];
    for (int i = 0; i < 4; ++i) report.Drop();
    clock.Advance(std::chrono::seconds(9));
    report.Flush();
    EXPECT_EQ(Reports(log).size(), 1u);
    clock.Advance(std::chrono::seconds(1));
    report.Flush();
    ASSERT_EQ(Reports(log).size(), 2u);
    EXPECT_NE(Reports(log)[1].find("\"dropped\":4"), std::string::npos) << Reports(log)[1];
    report.Flush();
    report.Drop();
    EXPECT_EQ(Reports(log).size(), 2u);
    EXPECT_EQ(report.Total(), 6u);
  }
  // What is left is reported when the report goes.
  ASSERT_EQ(Reports(log).size(), 3u);
  EXPECT_NE(Reports(log)[2].find("\"dropped\":1"), std::string::npos);
}

// A full queue holds the producer up to the limit once; while the consumer stays stuck further
// items are dropped at once; as soon as the queue has room again they pass.
TEST(HandOver, WaitsOnceForAStuckConsumerThenDropsUntilThereIsRoom) {
  CapturedLog log;
  DropReport report(log.logger, "queue full", base::SystemClock());
  base::Channel<int> ch(1);
  HandOver<int> handOver(ch, report, std::chrono::milliseconds(50), base::SystemClock());
  base::Context ctx = base::Context::Background();
  EXPECT_TRUE(handOver.Offer(ctx, 1));
  EXPECT_FALSE(handOver.Offer(ctx, 2));  // waited for the limit
  EXPECT_FALSE(handOver.Offer(ctx, 3));  // at once
  EXPECT_EQ(report.Total(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(handOver.Offer(ctx, 4));
  // A consumer that takes within the limit loses nothing.
  std::jthread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)ch.Recv();
  });
  HandOver<int> patient(ch, report, std::chrono::seconds(30), base::SystemClock());
  EXPECT_TRUE(patient.Offer(ctx, 5));
  EXPECT_EQ(report.Total(), 2u);
}

// A batch offered together keeps the rules of one offer per item: what fits goes at once, the
// rest waits for room within the limit, and past it one wait is spent, the remainder dropped
// at once and counted.
TEST(HandOver, ABatchWaitsForRoomThenDropsWhatAStuckConsumerLeaves) {
  CapturedLog log;
  DropReport report(log.logger, "queue full", base::SystemClock());
  base::Channel<int> ch(2);
  base::Context ctx = base::Context::Background();
  HandOver<int> patient(ch, report, std::chrono::seconds(30), base::SystemClock());
  std::vector<int> batch = {1, 2, 3};
  std::jthread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)ch.Recv();
  });
  EXPECT_EQ(patient.OfferAll(ctx, batch), 3u);
  consumer.join();
  EXPECT_EQ(report.Total(), 0u);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);

  HandOver<int> handOver(ch, report, std::chrono::milliseconds(50), base::SystemClock());
  batch = {4, 5, 6, 7};
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(handOver.OfferAll(ctx, batch), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << "one wait, not one per item";
  EXPECT_EQ(report.Total(), 2u);
  EXPECT_EQ(ch.TryRecv(), 4);
  batch = {8};
  EXPECT_EQ(handOver.OfferAll(ctx, batch), 1u) << "room again: the batch passes";
  EXPECT_EQ(ch.TryRecv(), 5);
  EXPECT_EQ(ch.TryRecv(), 8);
}

}  // namespace
}  // namespace shell::wshandler
