/*
 * Drives the retry client with a fake clock, so that hours of waiting take almost no real time.
 * Run puts the operation on a second thread while the test's thread moves the clock whenever that
 * thread sleeps, and it records each wait. The cancellation test does these steps by hand, because
 * Run would go on advancing the clock past the wait that is to be interrupted.
 */
#include "internal/ocra/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace agent::ocra::retry {
namespace {

using base::Duration;
using base::seconds;

// Runs RetryWithContext on a task of its own and moves the fake clock to each wait as soon as
// the task sleeps, recording the waits.
class RetryTest : public ::testing::Test {
 protected:
  RetryTest() {
    fxlog::Options o;
    o.sampling = false;
    o.sinks = {sink_};
    logger_ = fxlog::Logger(o);
  }

  base::Error Run(Duration limit, const base::Context& ctx, const std::function<base::Error()>& op,
                  const std::function<void()>& after_each_wait = {}) {
    auto client = NewClient(logger_, limit, clock_);
    // Atomic because both threads use it; `result` needs no such care, being read only after the
    // join.
    std::atomic<bool> done{false};
    base::Error result;
    std::jthread task([&] {
      result = client->RetryWithContext(ctx, op);
      done = true;
    });
    for (int i = 0; i < 10000 && !done; ++i) {
      // The short timeout lets the loop notice `done` when the operation ended without another
      // wait.
      if (!clock_.BlockUntilPending(1, std::chrono::milliseconds(20))) continue;
      base::TimePoint before = clock_.Now();
      clock_.AdvanceToNext();
      // The clock stops exactly at the next wake-up, so the difference is the length of the wait.
      waits_.push_back(clock_.Now() - before);
      if (after_each_wait) after_each_wait();
    }
    task.join();
    return result;
  }

  base::FakeClock clock_;
  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger_;
  std::vector<Duration> waits_;
};

TEST_F(RetryTest, FailuresRepeatUnderTheBackOffUntilSuccess) {
  // Three failures and a success make four calls, but only three waits and three log lines.
  int calls = 0;
  base::Error err = Run(base::hours(24), base::Context::Background(),
                        [&] { return ++calls < 4 ? base::Error::New("status 500") : base::Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(waits_.size(), 3u);
  // 5 s, 7.5 s and 11.25 s, each spread by half either side.
  const double centre[] = {5, 7.5, 11.25};
  for (size_t i = 0; i < 3; ++i) {
    double s = std::chrono::duration<double>(waits_[i]).count();
    EXPECT_GE(s, centre[i] * 0.5) << i;
    // The small addition allows for rounding at the upper edge; the third wait may run from 5.625
    // to 16.875 s.
    EXPECT_LE(s, centre[i] * 1.5 + 1e-6) << i;
  }
  std::vector<std::string> lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"msg\":\"Retrying due to http POST error: status 500.  Backoff interval: "),
            std::string::npos)
      << lines[0];
}

TEST_F(RetryTest, GivesUpWithTheLastErrorAtTheOverallLimit) {
  int calls = 0;
  base::Error last;
  base::TimePoint start = clock_.Now();
  base::Error err = Run(seconds(30), base::Context::Background(), [&] {
    last = base::Errorf("failure {}", ++calls);
    return last;
  });
  ASSERT_TRUE(err);
  // The very error of the last call is expected, not a wrapper around it.
  EXPECT_TRUE(err.SameAs(last));
  // The first wait is at most 7.5 s, so a second call fits well within the 30 s.
  EXPECT_GE(calls, 2);
  // No wait was started that would end past the limit.
  EXPECT_LE(clock_.Now() - start, seconds(30));
}

TEST_F(RetryTest, ZeroLimitRetriesPastAnyTimeUntilSuccess) {
  base::TimePoint start = clock_.Now();
  base::Error err = Run(Duration::zero(), base::Context::Background(), [&] {
    // Three hours are ample: 13 steps of 1.5 bring 5 s past the 900 s cap after roughly half an
    // hour of unspread waits.
    return clock_.Now() - start < base::hours(3) ? base::Error::New("down") : base::Error();
  });
  EXPECT_FALSE(err);
  // The waits grow to the 15-minute cap and stay there.
  ASSERT_GT(waits_.size(), 10u);
  // The cap of 900 s spread by half gives 450 to 1350 s, with one tick for rounding.
  EXPECT_LE(waits_.back(), seconds(1350) + Duration(1));
  EXPECT_GE(waits_.back(), seconds(450));
}

TEST_F(RetryTest, TheEndOfTheContextEndsTheWait) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto client = NewClient(logger_, Duration::zero(), clock_);
  std::atomic<int> calls{0};
  base::Error err;
  std::jthread task([&] { err = client->RetryWithContext(ctx, [&] { ++calls; return base::Error::New("refused"); }); });
  ASSERT_TRUE(clock_.BlockUntilPending(1));
  clock_.AdvanceToNext();
  // The second sleep means that the second call has failed, so the cancellation hits a wait and
  // the count must stay at 2.
  ASSERT_TRUE(clock_.BlockUntilPending(1));
  ctx.Cancel();
  task.join();
  // The context's error wins over the operation's "refused".
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Text();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace agent::ocra::retry
