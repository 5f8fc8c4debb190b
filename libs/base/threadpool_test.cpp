#include "libs/base/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

constexpr auto kPoolWait = std::chrono::seconds(10);

// A task that holds one of the pool's threads until Open. Hold returns once the task runs, so the
// queue is known to be empty behind it.
struct PoolGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Hold(ThreadPool& pool) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    ASSERT_TRUE(pool.Post([f = opened, started] {
      started->set_value();
      f.wait();
    }));
    ASSERT_EQ(running.wait_for(kPoolWait), std::future_status::ready);
  }
  void Open() { open.set_value(); }
};

// Each of the pool's threads runs one task at once: every task waits until all have started.
TEST(ThreadPool, RunsTasksOnItsOwnThreadsSideBySide) {
  constexpr size_t kThreads = 3;
  ThreadPool pool("pool-test", kThreads, 8);
  EXPECT_EQ(pool.Threads(), kThreads);
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  bool allMet = true;
  std::set<std::thread::id> ids;
  for (size_t i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, kPoolWait, [&] { return started == kThreads; })) allMet = false;
    }));
  }
  pool.Stop();
  pool.Join();
  EXPECT_TRUE(allMet);
  EXPECT_EQ(ids.size(), kThreads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPool, RefusesPastTheBoundAndCountsTheRefusals) {
  ThreadPool pool("pool-bound", 1, 2);
  PoolGate gate;
  gate.Hold(pool);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([&] { ran++; }));
  EXPECT_TRUE(pool.Post([&] { ran++; }));
  EXPECT_EQ(pool.Queued(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.Post([&] { ran++; }));
  EXPECT_EQ(pool.Refused(), 3u);
  EXPECT_EQ(pool.Queued(), 2u);

  gate.Open();
  pool.Stop();
  EXPECT_FALSE(pool.Post([&] { ran++; }));
  EXPECT_EQ(pool.Refused(), 3u) << "a post after Stop is not a refusal for want of room";
  pool.Join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.Queued(), 0u);
}

TEST(ThreadPool, PostWithContextTakesFreeRoomAtOnce) {
  ThreadPool pool("pool-ctx", 1, 1);
  std::promise<void> ran;
  EXPECT_TRUE(pool.Post(Context::Background(), [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kPoolWait), std::future_status::ready);

  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  EXPECT_FALSE(pool.Post(ended, [] {}));
  EXPECT_EQ(pool.Refused(), 0u);
}

// A producer waits in Post(ctx) on a full queue; what ends its wait decides the outcome.
TEST(ThreadPool, PostWithContextWaitsForRoom) {
  enum class End { kRoomFreed, kCancelled, kDeadline, kStopped };
  struct Case {
    const char* name;
    End end;
    bool posted;
  };
  const Case cases[] = {
      {"a task leaves the queue", End::kRoomFreed, true},
      {"the context is cancelled", End::kCancelled, false},
      {"the context's deadline passes", End::kDeadline, false},
      {"the pool stops", End::kStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Context ctx = Context::WithTimeout(Context::Background(), minutes(1), clock);
    ThreadPool pool("pool-wait", 1, 1);
    PoolGate gate;
    gate.Hold(pool);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Post([&] { ran++; }));  // the queue is full

    std::atomic<bool> ended{false};
    std::atomic<bool> returnedEarly{false};
    std::promise<bool> posted;
    std::thread producer([&] {
      bool ok = pool.Post(ctx, [&] { ran += 10; });
      if (!ended) returnedEarly = true;
      posted.set_value(ok);
    });
    // Gives the producer time to block on the full queue. The outcome does not depend on it: a
    // producer that comes later finds the wait already ended.
    std::this_thread::sleep_for(milliseconds(20));
    ended = true;
    switch (c.end) {
      case End::kRoomFreed: gate.Open(); break;
      case End::kCancelled: ctx.Cancel(); break;
      case End::kDeadline: clock.Advance(minutes(1)); break;
      case End::kStopped: pool.Stop(); break;
    }
    auto result = posted.get_future();
    ASSERT_EQ(result.wait_for(kPoolWait), std::future_status::ready);
    producer.join();
    EXPECT_EQ(result.get(), c.posted);
    EXPECT_FALSE(returnedEarly) << "Post(ctx) returned while the queue was full";
    EXPECT_EQ(pool.Refused(), 0u);

    if (c.end != End::kRoomFreed) gate.Open();
    pool.Stop();
    pool.Join();
    EXPECT_EQ(ran, c.posted ? 11 : 1);
  }
}

TEST(ThreadPool, StopLetsQueuedAndRunningTasksFinish) {
  ThreadPool pool("pool-stop", 1, 8);
  PoolGate gate;
  gate.Hold(pool);
  std::vector<int> ran;  // one thread: written by it alone, read after Join
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post([&, i] { ran.push_back(i); }));
  pool.Stop();
  pool.Stop();
  EXPECT_FALSE(pool.Post([&] { ran.push_back(99); }));
  EXPECT_FALSE(pool.Post(Context::Background(), [&] { ran.push_back(99); }));
  gate.Open();
  pool.Join();
  pool.Join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPool, ATaskThatThrowsDoesNotStopItsThread) {
  ThreadPool pool("pool-throw", 1, 8);
  std::atomic<int> ran{0};
  pool.Post([] { throw std::runtime_error("task failed"); });
  pool.Post([] { throw 7; });
  pool.Post([&] { ran++; });
  pool.Stop();
  pool.Join();
  EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, JoinOnAPoolThreadReturnsAtOnce) {
  ThreadPool pool("pool-join", 2, 8);
  std::promise<void> joined;
  pool.Post([&] {
    pool.Join();
    joined.set_value();
  });
  EXPECT_EQ(joined.get_future().wait_for(kPoolWait), std::future_status::ready);
}


// A task that drops the pool's last owner ends the pool from one of its own threads: the other
// threads are joined, that one finishes its task and ends; nothing crashes or waits forever.
TEST(ThreadPool, APoolEndedFromItsOwnTaskLetsThatTaskFinish) {
  auto pool = std::make_shared<ThreadPool>("pool-self", 2, 8);
  std::weak_ptr<ThreadPool> weak = pool;
  std::promise<void> go, finished;
  auto start = go.get_future().share();
  ASSERT_TRUE(pool->Post([owner = pool, start, &finished]() mutable {
    start.wait();
    owner.reset();  // the last owner: the pool ends here, on its own thread
    finished.set_value();
  }));
  pool.reset();
  go.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kPoolWait), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace base
