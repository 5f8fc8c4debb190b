#include "libs/base/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/waitgroup.h"

namespace base {
namespace {

constexpr auto kDispatcherWait = std::chrono::seconds(10);

// Holds the dispatcher thread in a task until Open, so that what the test posts meanwhile queues.
struct DispatcherGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Hold(Dispatcher& d) {
    ASSERT_TRUE(d.Post([f = opened] { f.wait(); }));
  }
  void Open() { open.set_value(); }
};

// Returns once every task posted before has run.
void DrainDispatcher(Dispatcher& d) {
  auto done = std::make_shared<WaitGroup>();
  done->Add();
  ASSERT_TRUE(d.Post([done] { done->Done(); }));
  ASSERT_TRUE(done->WaitFor(kDispatcherWait));
}

class DispatcherTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Written only on the dispatcher thread; read after DrainDispatcher or Join.
  std::vector<std::string> ran_;
  Dispatcher d_{"dispatch-test", clock_};
  auto Record(std::string what) {
    return [this, what] { ran_.push_back(what); };
  }
};

TEST_F(DispatcherTest, RunsPostsInOrderOnItsOwnThread) {
  EXPECT_FALSE(d_.IsDispatcherThread());
  std::atomic<int> elsewhere{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(d_.Post([&, i] {
      if (!d_.IsDispatcherThread()) elsewhere++;
      ran_.push_back(std::to_string(i));
    }));
  }
  DrainDispatcher(d_);
  ASSERT_EQ(ran_.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran_[i], std::to_string(i));
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(&d_.clock(), &clock_);
}

TEST_F(DispatcherTest, PostFromATaskQueuesBehindThoseAlreadyPosted) {
  DispatcherGate gate;
  gate.Hold(d_);
  d_.Post([this] {
    ran_.push_back("first");
    d_.Post(Record("posted by first"));
  });
  d_.Post(Record("second"));
  gate.Open();
  DrainDispatcher(d_);  // behind "second", ahead of what "first" posts
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(DispatcherTest, TimersRunInTimeOrderAsTheFakeClockAdvances) {
  std::atomic<int> elsewhere{0};
  auto timer = [&](std::string what) {
    return [&, what] {
      if (!d_.IsDispatcherThread()) elsewhere++;
      ran_.push_back(what);
    };
  };
  d_.AddTimer(seconds(30), timer("30s"));
  d_.AddTimer(seconds(10), timer("10s"));
  d_.AddTimer(seconds(20), timer("20s a"));
  d_.AddTimer(seconds(20), timer("20s b"));

  clock_.Advance(seconds(9));
  DrainDispatcher(d_);
  EXPECT_TRUE(ran_.empty());

  clock_.Advance(seconds(1));
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"10s"}));

  clock_.Advance(minutes(1));
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"10s", "20s a", "20s b", "30s"}));
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(clock_.Pending(), 0u);
}

// A timer that falls due queues behind the tasks posted before that moment.
TEST_F(DispatcherTest, ADueTimerRunsAfterTheTasksPostedBefore) {
  DispatcherGate gate;
  gate.Hold(d_);
  d_.AddTimer(seconds(1), Record("timer"));
  d_.Post(Record("task"));
  clock_.Advance(seconds(1));
  gate.Open();
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"task", "timer"}));
}

TEST_F(DispatcherTest, CancelBeforeTheTimerFallsDue) {
  auto cancelled = d_.AddTimer(seconds(5), Record("cancelled"));
  auto kept = d_.AddTimer(seconds(5), Record("kept"));
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->Cancel()) << "a second Cancel prevents nothing";
  EXPECT_EQ(clock_.Pending(), 1u) << "the clock no longer holds the cancelled timer";

  clock_.Advance(seconds(5));
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(kept->Cancel()) << "it has run";
}

// The timer falls due while a task runs, so its run waits in the queue behind that task; the task
// cancels it, and it must not run.
TEST_F(DispatcherTest, CancelFromATaskDropsATimerThatFellDueBehindIt) {
  auto timer = d_.AddTimer(seconds(1), Record("timer"));
  std::atomic<bool> cancelled{false};
  d_.Post([&] {
    clock_.Advance(seconds(1));  // fires the timer on this thread: its run is queued
    cancelled = timer->Cancel();
  });
  DrainDispatcher(d_);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(DispatcherTest, CancelFromTheTimersOwnRunReturnsFalse) {
  std::shared_ptr<Dispatcher::Timer> timer;
  std::promise<bool> cancelled;
  timer = d_.AddTimer(seconds(1), [&] { cancelled.set_value(timer->Cancel()); });
  clock_.Advance(seconds(1));
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(kDispatcherWait), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// Cancel from another thread races with the clock firing and the dispatcher running: for every
// timer exactly one of "it ran" and "Cancel returned true" holds.
TEST(Dispatcher, CancelRacingTheRunHasExactlyOneWinner) {
  constexpr int kTimers = 300;
  FakeClock clock;
  std::vector<std::atomic<bool>> ran(kTimers);
  Dispatcher d("dispatch-race", clock);
  std::vector<std::shared_ptr<Dispatcher::Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(d.AddTimer(milliseconds(i + 1), [&ran, i] { ran[i] = true; }));
  }
  std::thread advancer([&] {
    for (int i = 0; i < kTimers; ++i) clock.Advance(milliseconds(1));
  });
  std::vector<bool> cancelled(kTimers);
  for (int i = 0; i < kTimers; ++i) cancelled[i] = timers[i]->Cancel();
  advancer.join();
  DrainDispatcher(d);
  for (int i = 0; i < kTimers; ++i) EXPECT_NE(ran[i].load(), cancelled[i]) << "timer " << i;
}

TEST_F(DispatcherTest, ExitRunsWhatWasPostedThenEndsAndDropsTimers) {
  auto due = d_.AddTimer(seconds(1), Record("due timer"));
  DispatcherGate gate;
  gate.Hold(d_);
  clock_.Advance(seconds(1));  // `due` is queued behind the gate, ahead of what follows...
  auto pending = d_.AddTimer(seconds(1), Record("pending timer"));  // ...and this one waits on the clock
  std::atomic<bool> postAfterExit{true};
  d_.Post(Record("before exit"));
  d_.Post([&] {
    ran_.push_back("exit");
    d_.Exit();
    postAfterExit = d_.Post(Record("posted after exit"));
  });
  d_.Post(Record("queued before exit"));
  gate.Open();
  d_.Join();

  EXPECT_EQ(ran_, (std::vector<std::string>{"due timer", "before exit", "exit", "queued before exit"}));
  EXPECT_FALSE(postAfterExit);
  EXPECT_FALSE(d_.Post(Record("posted after the end")));
  EXPECT_FALSE(pending->Cancel()) << "Exit dropped it";
  EXPECT_FALSE(due->Cancel());
  EXPECT_EQ(clock_.Pending(), 0u) << "Exit stopped the clock's timers";

  auto late = d_.AddTimer(seconds(1), Record("added after exit"));
  clock_.Advance(seconds(5));
  EXPECT_FALSE(late->Cancel());
  d_.Exit();
  d_.Join();
  EXPECT_EQ(ran_.size(), 4u);
}

TEST(Dispatcher, DestructorRunsQueuedTasksAndDropsTimers) {
  FakeClock clock;
  std::vector<std::string> ran;  // read once the dispatcher is gone
  {
    Dispatcher d("dispatch-dtor", clock);
    DispatcherGate gate;
    gate.Hold(d);
    d.AddTimer(seconds(1), [&] { ran.push_back("timer"); });
    d.Post([&] { ran.push_back("a"); });
    d.Post([&] { ran.push_back("b"); });
    gate.Open();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(DispatcherTest, JoinOnItsOwnThreadReturnsAtOnce) {
  d_.Post([this] {
    d_.Join();
    ran_.push_back("joined before exit");
    d_.Exit();
    d_.Join();
    ran_.push_back("joined after exit");
  });
  d_.Join();  // from the test's thread: waits for the end
  EXPECT_EQ(ran_, (std::vector<std::string>{"joined before exit", "joined after exit"}));
}

TEST_F(DispatcherTest, ATaskThatThrowsDoesNotStopTheLaterOnes) {
  d_.Post([] { throw std::runtime_error("task failed"); });
  d_.Post([] { throw 7; });
  d_.AddTimer(seconds(1), [] { throw std::logic_error("timer failed"); });
  d_.AddTimer(seconds(2), Record("timer after"));
  d_.Post(Record("task after"));
  clock_.Advance(seconds(2));
  DrainDispatcher(d_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"task after", "timer after"}));
}

// Timers on the real clock: each runs once its delay has passed, and a cancelled one never does.
TEST(Dispatcher, TimersOnTheSystemClock) {
  Dispatcher d("dispatch-sys", SystemClock());
  auto done = std::make_shared<WaitGroup>();
  done->Add();
  std::atomic<bool> cancelledRan{false};
  auto cancelled = d.AddTimer(seconds(60), [&] { cancelledRan = true; });
  EXPECT_TRUE(cancelled->Cancel());
  const MonoTime start = SystemClock().Monotonic();
  std::atomic<int64_t> waitedMs{0};
  d.AddTimer(milliseconds(5), [&, done] {
    waitedMs = std::chrono::duration_cast<milliseconds>(SystemClock().Monotonic() - start).count();
    done->Done();
  });
  ASSERT_TRUE(done->WaitFor(kDispatcherWait));
  EXPECT_GE(waitedMs, 5);
  d.Exit();
  d.Join();
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace base
