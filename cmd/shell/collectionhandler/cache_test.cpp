/*
 * Tests the request cache against a fake clock, with the real sweeper task running beside the
 * test. AdvanceTo moves the time and then polls in real time until the expected number of sweeps
 * is reached. The sweeps fall at 7.5, 15 and 22.5 minutes, and the lifetime test's expectations
 * are built around those points.
 */
#include "cmd/shell/collectionhandler/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/zeromq/bus_testing.h"

namespace shell::collectionhandler {
namespace {

using agent::zeromq::testing::CapturedLog;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache = newRequestCache(ctx, log.logger, requestCacheTTL, clock); }
  void TearDown() override { ctx.Cancel(); }
  // Moves the time and waits until the sweeper has made `sweeps` sweeps.
  void AdvanceTo(base::Duration sinceStart, int sweeps) {
    ASSERT_TRUE(clock.BlockUntilPending(1));
    // The target counts from the start of the test: after 60 s, AdvanceTo(450 s) moves the clock
    // by 390 s.
    clock.Advance(start + sinceStart - clock.Now());
    for (int i = 0; i < 500 && cache->sweeps < sweeps; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(cache->sweeps, sweeps);
  }

  CapturedLog log;
  base::FakeClock clock;
  base::TimePoint start = clock.Now();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<requestCache> cache;
};

TEST_F(CacheTest, AnEntryLivesFromOneToOneAndAHalfLifetimes) {
  using std::chrono::seconds;
  AdvanceTo(std::chrono::minutes(1), 0);
  ASSERT_FALSE(cache->Set(types::WorkerRequest{1, "id", "to", {"a"}}));
  ASSERT_FALSE(cache->Set(types::WorkerRequest{1, "other", "to", {"a"}}));
  AdvanceTo(seconds(450), 1);
  AdvanceTo(seconds(900), 2);
  // Replaced at minute 15: the new entry lives to minute 30.
  ASSERT_FALSE(cache->Set(types::WorkerRequest{2, "other", "to2", {"b"}}));
  // "id" was set at minute 1 and expired at minute 16, after the second sweep, so at minute 20 Get
  // still finds it.
  AdvanceTo(std::chrono::minutes(20), 2);
  EXPECT_TRUE(cache->Get("id").second);
  EXPECT_TRUE(log.With("removed 1 of 2 entries from the request cache; 1 remaining").empty());
  // The sweep at 22.5 minutes deletes "id" but keeps "other", which now expires at minute 30.
  AdvanceTo(seconds(1350), 3);
  EXPECT_FALSE(cache->Get("id").second);
  auto [other, found] = cache->Get("other");
  ASSERT_TRUE(found);
  EXPECT_EQ(other.Attempts, 2);
  EXPECT_EQ(other.ReplyTo, "to2");
  EXPECT_EQ(log.With("removed 1 of 2 entries from the request cache; 1 remaining").size(), 1u);
  // Sweeps that delete nothing log nothing.
  EXPECT_EQ(log.sink->Lines().size(), 1u);
  cache->Remove("other");
  // Removing an unknown id does nothing.
  cache->Remove("never");
  EXPECT_FALSE(cache->Get("other").second);
}

TEST_F(CacheTest, StopsWithTheContext) {
  ASSERT_FALSE(cache->Set(types::WorkerRequest{1, "id", "", {}}));
  ctx.Cancel();
  // The sweeper notices the cancel on its own task, so the test polls for up to about 2.5 s.
  for (int i = 0; i < 500 && !log.Has("message cache context closed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(log.Has("message cache context closed"));
  EXPECT_FALSE(cache->Get("id").second);
  base::Error err = cache->Set(types::WorkerRequest{1, "id", "", {}});
  EXPECT_TRUE(base::Is(err, errCacheClosed));
  EXPECT_EQ(err.Text(), "cache context was closed");
}

}  // namespace
}  // namespace shell::collectionhandler
