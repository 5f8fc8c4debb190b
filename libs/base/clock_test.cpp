#include "libs/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/base/backoff.h"
#include "libs/base/context.h"
#include "libs/base/timer.h"

namespace base {
namespace {

// Setting the machine's time (either way) moves the wall time alone: timers, tickers, context
// deadlines and back-off budgets keep counting real time.
TEST(Clock, AWallStepMovesNoDeadline) {
  for (Duration step : {Duration(hours(-2)), Duration(seconds(10)), Duration(hours(24 * 365))}) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    const TimePoint wall0 = clock.Now();
    const MonoTime mono0 = clock.Monotonic();
    Timer timer(clock, seconds(5));
    Ticker ticker(clock, seconds(2));
    Context ctx = Context::WithTimeout(Context::Background(), seconds(5), clock);
    Context byDeadline = Context::WithDeadline(Context::Background(), wall0 + seconds(5), clock);
    ExponentialBackOff::Settings s;
    s.max_elapsed_time = seconds(5);
    s.randomization_factor = 0;
    ExponentialBackOff backoff(s, clock);

    clock.StepWall(step);
    EXPECT_EQ(clock.Now(), wall0 + step);
    EXPECT_EQ(clock.Monotonic(), mono0);
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(byDeadline.Done());
    EXPECT_EQ(backoff.ElapsedTime(), Duration::zero());

    clock.Advance(seconds(4));
    EXPECT_FALSE(timer.C().TryRecv());
    EXPECT_TRUE(ticker.C().TryRecv());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(byDeadline.Done());
    EXPECT_EQ(backoff.ElapsedTime(), seconds(4));
    EXPECT_EQ(*ctx.MonoDeadline(), mono0 + seconds(5));

    clock.Advance(seconds(1));
    EXPECT_TRUE(timer.C().TryRecv());
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(byDeadline.Done());
    EXPECT_EQ(clock.Now(), wall0 + step + seconds(5));
    // Past its budget the back-off says stop.
    EXPECT_EQ(backoff.NextBackOff(), BackOff::kStop);
  }
}

TEST(Clock, SaturatingArithmetic) {
  const TimePoint lo = TimePoint::min(), hi = TimePoint::max();
  EXPECT_EQ(SaturatingSub(hi, lo), Duration::max());
  EXPECT_EQ(SaturatingSub(lo, hi), Duration::min());
  EXPECT_EQ(SaturatingSub(TimePoint(seconds(3)), TimePoint(seconds(1))), seconds(2));
  EXPECT_EQ(SaturatingAdd(MonoTime(hours(1)), Duration::max()), MonoTime::max());
  EXPECT_EQ(SaturatingAdd(MonoTime(-hours(1)), Duration::min()), MonoTime::min());
  EXPECT_EQ(SaturatingAdd(TimePoint(seconds(1)), seconds(1)), TimePoint(seconds(2)));
}

// The real clock's timers run on monotonic time too; a timer of the greatest duration never
// fires and does not wrap into one that fires at once.
TEST(Clock, SystemClockHugeDelayDoesNotWrap) {
  std::atomic<bool> ran{false};
  auto h = SystemClock().AfterFunc(Duration::max(), [&] { ran = true; });
  Context ctx = Context::WithTimeout(Context::Background(), Duration::max(), base::SystemClock());
  // A wrapped due time would have run it by the time a 50 ms timer has.
  Context::WithTimeout(Context::Background(), milliseconds(50), base::SystemClock()).Wait();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(h->Stop());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace base
