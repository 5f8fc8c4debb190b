/*
 * Checks the back-off arithmetic and the Retry loop, mostly on a fake clock moved by hand, so long
 * waits cost no real time. The back-off tests call NextBackOff directly. Where Retry has to sleep
 * on that clock, a second thread waits for the sleep, then advances time or cancels the context.
 */
#include "libs/base/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ExponentialBackOff, SequenceGrowsByOneAndAHalfUpToTheCap) {
  FakeClock clock;
  ExponentialBackOff::Settings s;
  s.randomization_factor = 0;
  ExponentialBackOff b(s, clock);
  std::vector<int64_t> ms;
  for (int i = 0; i < 12; ++i) ms.push_back(std::chrono::duration_cast<milliseconds>(b.NextBackOff()).count());
  // Growth keeps the fraction that the cast to milliseconds drops: 1687.5 shows as 1687, and the
  // next wait is 2531.25, not 1687 * 1.5 = 2530.5.
  std::vector<int64_t> want = {500, 750, 1125, 1687, 2531, 3796, 5695, 8542, 12814, 19221, 28832, 43248};
  EXPECT_EQ(ms, want);
  // 43248 ms is past 60 s / 1.5 = 40 s, so the cap holds from the 13th call; these calls check
  // that it stays.
  for (int i = 0; i < 5; ++i) b.NextBackOff();
  EXPECT_EQ(b.NextBackOff(), seconds(60));
}

TEST(ExponentialBackOff, SpreadStaysWithinHalfEitherSide) {
  FakeClock clock;
  ExponentialBackOff b(clock);
  Duration cur = milliseconds(500);
  for (int i = 0; i < 20; ++i) {
    Duration next = b.NextBackOff();
    EXPECT_GE(next, cur / 2);
    // The random span is hi - lo + 1, which can reach one tick above the upper bound.
    EXPECT_LE(next, cur * 3 / 2 + Duration(1));
    cur = std::min<Duration>(Duration(static_cast<int64_t>(cur.count() * 1.5)), seconds(60));
  }
}

TEST(ExponentialBackOff, StopsAfterTheOverallLimitUnlessZero) {
  FakeClock clock;
  ExponentialBackOff b(clock);
  clock.Advance(minutes(15));
  // The limit includes the coming wait: 15 minutes elapsed plus at least 250 ms is over it.
  EXPECT_EQ(b.NextBackOff(), BackOff::kStop);
  b.Reset();
  EXPECT_NE(b.NextBackOff(), BackOff::kStop);

  ExponentialBackOff::Settings s;
  s.max_elapsed_time = Duration::zero();
  ExponentialBackOff forever(s, clock);
  clock.Advance(hours(100));
  EXPECT_NE(forever.NextBackOff(), BackOff::kStop);
}

TEST(Retry, RetriesUntilSuccessPermanentOrContextEnd) {
  FakeClock clock;
  ConstantBackOff every_second(seconds(1));
  int calls = 0;
  std::thread t([&] {
    // Time advanced before Retry sleeps would not shorten its wait. Three calls mean two sleeps,
    // hence two rounds.
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(seconds(1));
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(seconds(1));
  });
  Error err = Retry(Context::Background(), every_second, [&] {
    return ++calls < 3 ? Error::New("not yet") : Error();
  }, clock);
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 3);

  Error fatal = Error::New("refused");
  calls = 0;
  err = Retry(Context::Background(), every_second, [&] { ++calls; return Permanent(fatal); }, clock);
  EXPECT_TRUE(err.SameAs(fatal));
  EXPECT_EQ(calls, 1);

  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    ASSERT_TRUE(clock.BlockUntilPending(1));
    ctx.Cancel();
  });
  err = Retry(ctx, every_second, [] { return Error::New("down"); }, clock);
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled));
}

// A task stopped in an orderly way fails its last attempt because its context ended: that failure
// ends the retry with the context's error and is not announced as one to be retried.
TEST(Retry, FailureAfterTheContextEndedIsNotNotified) {
  struct Case {
    int cancel_on_call;
    int want_notices;
  };
  for (const Case& c : {Case{1, 0}, Case{3, 2}}) {
    SCOPED_TRACE(c.cancel_on_call);
    Context ctx = Context::WithCancel(Context::Background());
    ConstantBackOff at_once(Duration::zero());
    int calls = 0;
    std::vector<std::string> notices;
    Error err = Retry(
        ctx, at_once,
        [&] {
          // Cancelling inside the attempt makes Retry see the ended context before it reaches
          // notify, so cancelling on call 3 leaves two notices.
          if (++calls == c.cancel_on_call) ctx.Cancel();
          return Error::New("broker has stopped");
        },
        SystemClock(), [&](const Error& e, Duration) { notices.push_back(e.Text()); });
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
    EXPECT_EQ(calls, c.cancel_on_call);
    EXPECT_EQ(notices, std::vector<std::string>(c.want_notices, "broker has stopped"));
  }
}

}  // namespace
}  // namespace base
